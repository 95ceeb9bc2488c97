// Redirects of the release manifest, followed only to https, against TLS stand-ins that the
// client trusts: run under test-env's sandbox, whose CA signed the stand-ins' certificate for
// the compiled-in web site's host and 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/version_checker.h"
#include "release_site_stand_in.h"
#include "support/log_capture.h"

namespace wrenfold {
namespace {

using testing::manifest;
using testing::MANIFEST_PATH;
using testing::ReleaseSite;

// Unset variables read as empty, which the sandbox check at the start of the test relies on.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string website_host() {
    std::string_view url = WEBSITE_URL;
    url.remove_prefix(url.find("://") + 3);
    return std::string(url.substr(0, url.find_first_of(":/")));
}

// The route answers with only a status and a Location header, which is sent as given, relative or
// absolute, so the client must resolve it and then follow or refuse it.
void redirect(httplib::Server& server, const std::string& path, int status, std::string location) {
    server.Get(path, [status, location](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_header("Location", location);
    });
}

// The /start chain tries three Location forms in turn: an absolute path, a relative one resolved
// against /hop/one to /hop/two with its query, and a scheme-relative address back to the manifest.
TEST(ReleaseRedirects, FollowedToHttpsOnly) {
    ASSERT_FALSE(env("WRENFOLD_SANDBOX_CERT").empty()) << "not run under test-env --sandbox";
    const std::string host = website_host();
    ReleaseSite<httplib::SSLServer> site(env("WRENFOLD_SANDBOX_CERT").c_str(),
                                         env("WRENFOLD_SANDBOX_KEY").c_str());
    ReleaseSite<httplib::Server> plain;
    const std::string site_manifest = "https://" + host + ":443" + MANIFEST_PATH;
    redirect(plain.server(), "/up", 307, site_manifest);
    ASSERT_TRUE(plain.start());
    redirect(site.server(), "/start", 301, "/hop/one");
    redirect(site.server(), "/hop/one", 302, "two?from=one");
    redirect(site.server(), "/hop/two", 303, "//" + host + ":443" + MANIFEST_PATH);
    redirect(site.server(), "/loop", 302, "/loop");
    // Points at the plain site's own manifest over http, which must be refused before it is asked,
    // as its zero hits at the end confirm.
    redirect(site.server(), "/down", 302, plain.url());
    ASSERT_TRUE(site.start(host, 443));
    site.answer(200, manifest("v0.3.0"));
    // The plain site names another version, so a case wrongly served by it fails on the version
    // instead of passing.
    plain.answer(200, manifest("v9.9.9"));

    const std::string failed =
        "[ERROR] [wrenfold.utils.version_checker] Failed to check for updates: ";
    const struct {
        std::string url;
        const char* version;  // the release found, or nullptr
        std::string error;    // the start of the error line when none is found
    } cases[] = {
        {RELEASE_JSON_URL, "v0.3.0", ""},  // the compiled-in address itself
        {site.url("/start"), "v0.3.0", ""},
        {plain.url("/up"), "v0.3.0", ""},
        {site.url("/down"), nullptr,
         failed + "Refused to follow a redirect to a non-https address (" + plain.url() + ")"},
        {site.url("/loop"), nullptr, failed + "More than 20 redirects"},
    };
    for (const auto& c : cases) {
        testing::LogCapture logs;
        const std::optional<UpdateInfo> info = check_for_updates(APP_VERSION, {.url = c.url});
        if (c.version != nullptr) {
            ASSERT_TRUE(info.has_value()) << c.url << ": " << logs.records().size() << " lines";
            EXPECT_EQ(info->version, c.version);
        } else {
            EXPECT_EQ(info, std::nullopt) << c.url;
            ASSERT_EQ(logs.messages().size(), 1u) << c.url;
            EXPECT_EQ(logs.messages()[0], c.error);
        }
    }
    // Each of the three succeeding cases fetches the manifest once; the refused and looping cases
    // never reach it.
    EXPECT_EQ(site.manifest_hits(), 3);
    EXPECT_EQ(plain.manifest_hits(), 0);
}

}  // namespace
}  // namespace wrenfold
