/*
 * Tests the update check: parse_version's grammar, is_newer_version against APP_VERSION, and
 * check_for_updates against a loopback ReleaseSite whose status and body each case sets before
 * calling. Each case opens its own LogCapture, so the compared messages are only those logged by
 * that call. The expected lines assume the current version is v.0.1.0-beta.1, as the up-to-date
 * message spells out.
 */
#include "app/version_checker.h"

#include <gtest/gtest.h>

#include "release_site_stand_in.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;

namespace wrenfold {
namespace {

using testing::manifest;
using testing::ReleaseSite;

// Lets a braced list of numbers and strings stand for an expected VersionKey in the tables below.
VersionKey key(std::initializer_list<VersionKeyElement> elements) { return elements; }

// Puts each captured line on its own indented line in failure output.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text;
}

// The table shows the key's shape: leading 'v's and dots are skipped, a release without a label
// gets "stable" and 999, a label without a number gets 0, and only the first number after the
// label counts, so "1.0.0-beta.2.7" keeps 2; the spaced case shows whitespace and a '+' tolerated
// between dots.
TEST(VersionChecker, ParseVersionFollowsTheGrammar) {
    using S = std::string;
    const struct {
        const char* text;
        VersionKey expected;
    } cases[] = {
        {"v.0.1.0-beta.1", key({0, 1, 0, S("beta"), 1})},
        {"0.1.0-beta.2", key({0, 1, 0, S("beta"), 2})},
        {"v0.2.0", key({0, 2, 0, S("stable"), 999})},
        {"vv..1.2", key({1, 2, S("stable"), 999})},
        {"1.0.0-rc", key({1, 0, 0, S("rc"), 0})},
        {"1.0.0-", key({1, 0, 0, S("stable"), 999})},
        {"1.0.0-beta-3", key({1, 0, 0, S("beta"), 0})},
        {"1.0.0-beta.2.7", key({1, 0, 0, S("beta"), 2})},
        {"1.0.0-.4", key({1, 0, 0, S(""), 4})},
        {" 1 .+2\t.3-Beta. 07 ", key({1, 2, 3, S("Beta"), 7})},
        {"9223372036854775807", key({9223372036854775807, S("stable"), 999})},
        {"7", key({7, S("stable"), 999})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
    }
    // Each must throw VersionError, including a value one past the int64 maximum, an overlong
    // label number, a non-ASCII digit, and hex, exponent and digit-group forms.
    for (const char* bad : {"1.0.x", "1..0", "V1.0", "1.0-beta.", "", "v", ".v1.0", "1.0.", "+",
                            "++1", "+ 1", "1 2", "-1", "1_000", "0x10", "1e3", "١.0",
                            "9223372036854775808", "1-rc.99999999999999999999"}) {
        EXPECT_THROW(parse_version(bad), VersionError) << bad;
    }
}

// Keys compare element by element: beta.10 beats beta.1 numerically, and labels compare as
// strings, so "rc" and "betaa" are newer while "alpha" and "Beta" (uppercase sorts first) are not.
// "v.0.2" is decided at its second element, but "v.0.1" reaches "stable" against 0 and "v.0.1.0.1"
// reaches 1 against 'beta', which log an error and give false.
TEST(VersionChecker, IsNewerVersionAgainstTheCurrentVersion) {
    const struct {
        const char* latest;
        bool newer;
        const char* error;  // the start of the logged description, or nullptr for none
    } cases[] = {
        {"v.0.1.0-beta.2", true, nullptr},
        {"v.0.1.0-beta.10", true, nullptr},
        {"v.0.1.0-rc.1", true, nullptr},
        {"v.0.1.0", true, nullptr},
        {"v.0.2", true, nullptr},
        {"v.0.1.0-beta.1", false, nullptr},
        {"v.0.1.0-alpha.9", false, nullptr},
        {"v.0.1.0-Beta.5", false, nullptr},
        {"v.0.1.0-betaa.0", true, nullptr},
        {"v.0.1", false, "Error comparing versions: cannot compare 'stable' with 0"},
        {"v.0.1.0.1", false, "Error comparing versions: cannot compare 1 with 'beta'"},
        {"v.0.1.x", false, "Error comparing versions: invalid number 'x'"},
    };
    for (const auto& c : cases) {
        testing::LogCapture logs;
        EXPECT_EQ(is_newer_version(APP_VERSION, c.latest), c.newer) << c.latest;
        const auto messages = logs.messages();
        if (c.error == nullptr) {
            EXPECT_TRUE(messages.empty()) << c.latest << ": " << joined(messages);
        } else {
            ASSERT_EQ(messages.size(), 1u) << c.latest;
            EXPECT_TRUE(messages[0].starts_with(
                std::string("[ERROR] [wrenfold.utils.version_checker] ") + c.error))
                << messages[0];
        }
    }
    // An unparsable current version also gives false.
    EXPECT_FALSE(is_newer_version("not a version", "v9"));
}

// Every answer of nothing, with the lines that tell them apart.
TEST(VersionChecker, ManifestsThatNameNoNewerVersion) {
    // Failed covers HTTP and non-JSON replies, Unexpected covers JSON of the wrong shape, the
    // warnings cover missing or non-string members, and an equal, older or uncomparable version
    // ends in the up-to-date line, the last after an error.
    const std::string at = "[wrenfold.utils.version_checker] ";
    const std::string failed = "[ERROR] " + at + "Failed to check for updates: ";
    const std::string unexpected = "[ERROR] " + at + "Unexpected error checking for updates: ";
    const std::string no_info = "[WARNING] " + at + "No version information found in release JSON";
    const std::string no_version = "[WARNING] " + at + "Version field missing in release JSON";
    const std::string compare = "[ERROR] " + at + "Error comparing versions: ";
    const std::string up_to_date = "[INFO] " + at + "Current version v.0.1.0-beta.1 is up to date";
    const struct {
        int status;
        std::string body;
        std::vector<std::string> lines;  // the start of each line
    } cases[] = {
        {404, "{}", {failed + "Server answered 404 Not Found"}},
        {503, manifest("v9.0"), {failed + "Server answered 503"}},
        {200, "<html>moved</html>", {failed + "The reply is not JSON: "}},
        {200, "", {failed + "The reply is not JSON: "}},
        {200, "[1, 2]", {unexpected + "the release JSON is array"}},
        {200, R"({"wrenfold": null})", {unexpected + "'wrenfold' is null"}},
        {200, R"({"wrenfold": {"latest": [1]}})", {unexpected + "'latest' is array"}},
        {200, "{}", {no_info}},
        {200, R"({"wrenfold": {}})", {no_info}},
        {200, R"({"wrenfold": {"latest": null}})", {no_info}},
        {200, R"({"wrenfold": {"latest": {}}})", {no_info}},
        {200, R"({"wrenfold": {"latest": {"url": "https://x.example/"}}})", {no_version}},
        {200, manifest(""), {no_version}},
        {200, R"({"wrenfold": {"latest": {"version": 0}}})", {no_version}},
        {200, manifest("v.0.1.0-beta.1"), {up_to_date}},
        {200, manifest("v.0.1.0-alpha.3"), {up_to_date}},
        {200, R"({"wrenfold": {"latest": {"version": 2}}})", {compare, up_to_date}},
        {200, manifest("v.0.1"), {compare, up_to_date}},
    };
    // One site serves every case; answer() swaps its reply between calls.
    ReleaseSite site;
    ASSERT_TRUE(site.start());
    for (const auto& c : cases) {
        site.answer(c.status, c.body);
        testing::LogCapture logs;
        EXPECT_EQ(check_for_updates(APP_VERSION, {.url = site.url()}), std::nullopt) << c.body;
        const auto messages = logs.messages();
        // The count is checked first, so the prefix loop below never indexes past either list.
        ASSERT_EQ(messages.size(), c.lines.size()) << c.body << ": " << joined(messages);
        for (std::size_t i = 0; i < messages.size(); ++i) {
            EXPECT_TRUE(messages[i].starts_with(c.lines[i])) << c.body << ": " << messages[i];
        }
    }
}

TEST(VersionChecker, NewerVersionGivesTheRelease) {
    ReleaseSite site;
    ASSERT_TRUE(site.start());
    site.answer(200, manifest("v0.2.0", R"("url": "https://dl.wrenfold.example/0.2.exe",
        "published_date": "2026-01-05", "notes": ["Faster <b>typing</b>", 7, null, "Fixes"],
        "size": 1234)"));
    testing::LogCapture logs;
    const std::optional<UpdateInfo> info = check_for_updates(APP_VERSION, {.url = site.url()});
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->version, "v0.2.0");
    EXPECT_EQ(info->url, "https://dl.wrenfold.example/0.2.exe");
    EXPECT_EQ(info->published_date, "2026-01-05");
    // Only the string entries of notes survive: 7 and null are dropped, while markup is kept as
    // text.
    EXPECT_EQ(info->notes, (std::vector<std::string>{"Faster <b>typing</b>", "Fixes"}));
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"[INFO] [wrenfold.utils.version_checker] New version "
                                       "available: v0.2.0 (current: v.0.1.0-beta.1)"});

    // Members of the wrong kind count as absent.
    site.answer(200, manifest("v1", R"("url": 5, "published_date": [], "notes": "one")"));
    const std::optional<UpdateInfo> odd = check_for_updates(APP_VERSION, {.url = site.url()});
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->url, "");
    EXPECT_EQ(odd->published_date, "");
    EXPECT_TRUE(odd->notes.empty());
}

// The redirect is refused without being followed, so /moved is never hit, and the logged address
// drops the query.
TEST(VersionChecker, RedirectToPlainHttpIsRefused) {
    ReleaseSite site;
    int moved_hits = 0;
    site.server().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
        ++moved_hits;
        res.set_content(manifest("v9.0"), "application/json");
    });
    site.server().Get("/old", [&](const httplib::Request&, httplib::Response& res) {
        // site.url() is http here, so the Location names a plain-http address.
        res.set_redirect(site.url("/moved?x=1"), 301);
    });
    ASSERT_TRUE(site.start());
    testing::LogCapture logs;
    EXPECT_EQ(check_for_updates(APP_VERSION, {.url = site.url("/old")}), std::nullopt);
    EXPECT_EQ(moved_hits, 0);
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_EQ(logs.messages()[0],
              "[ERROR] [wrenfold.utils.version_checker] Failed to check for updates: Refused to "
              "follow a redirect to a non-https address (" +
                  site.url("/moved") + ")");
}

// hold() keeps the manifest handler waiting, so the 300 ms timeout expires first.
TEST(VersionChecker, SiteSlowerThanTheTimeOutCountsAsFailure) {
    ReleaseSite site;
    ASSERT_TRUE(site.start());
    site.answer(200, manifest("v9.0"));
    site.hold();
    testing::LogCapture logs;
    EXPECT_EQ(check_for_updates(APP_VERSION, {.url = site.url(), .timeout = 300ms}), std::nullopt);
    // Lets the held handler thread finish; the destructor also releases, before stopping the
    // server.
    site.release();
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_EQ(logs.messages()[0],
              "[ERROR] [wrenfold.utils.version_checker] Failed to check for updates: No response "
              "from the server within 300 ms");
}

}  // namespace
}  // namespace wrenfold
