/*
 * Checks resolve_url against a table of references resolved from one base URL, and url_scheme on
 * absolute and relative inputs. A null expected value means resolve_url must answer std::nullopt,
 * as it must for a base that is not a URL at all.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace wrenfold {
namespace {

TEST(Url, ResolvesLocationsAsABrowserDoes) {
    const std::string base = "https://www.wrenfold.example/releases/wrenfold-release.json?v=1";
    // In the table, '../r.json' climbs from /releases/ to the root, '?v=2' keeps the base path and
    // replaces only the query, and an upper-case scheme comes back lower-case while the host keeps
    // its case.
    const struct {
        const char* reference;
        const char* resolved;  // nullptr: cannot be resolved
    } cases[] = {
        {"https://cdn.wrenfold.example/r.json", "https://cdn.wrenfold.example/r.json"},
        {"//cdn.wrenfold.example/r.json", "https://cdn.wrenfold.example/r.json"},
        {"/other/r.json", "https://www.wrenfold.example/other/r.json"},
        {"r2.json", "https://www.wrenfold.example/releases/r2.json"},
        {"../r.json", "https://www.wrenfold.example/r.json"},
        {"?v=2", "https://www.wrenfold.example/releases/wrenfold-release.json?v=2"},
        {"http://www.wrenfold.example/r.json", "http://www.wrenfold.example/r.json"},
        {"HTTPS://CDN.wrenfold.example:8443/r.json", "https://CDN.wrenfold.example:8443/r.json"},
        {"https://", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> resolved = resolve_url(base, c.reference);
        if (c.resolved == nullptr) {
            EXPECT_EQ(resolved, std::nullopt) << c.reference;
        } else {
            EXPECT_EQ(resolved, c.resolved) << c.reference;
        }
    }
    EXPECT_EQ(resolve_url("not a url", "/x"), std::nullopt);
}

TEST(Url, SchemeOfAnAbsoluteUrl) {
    EXPECT_EQ(url_scheme("HTTPS://www.wrenfold.example/"), "https");
    EXPECT_EQ(url_scheme("http://127.0.0.1:8000/x"), "http");
    // A javascript: URL yields an empty scheme, the same answer as a relative path.
    EXPECT_EQ(url_scheme("javascript:alert(1)"), "");
    EXPECT_EQ(url_scheme("/relative"), "");
}

}  // namespace
}  // namespace wrenfold
