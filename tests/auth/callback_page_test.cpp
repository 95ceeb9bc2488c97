// The callback page in a real browser: headless Chromium loads it from the running callback
// server, its script posts what the address carries, and the DOM shows the outcome.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "auth/oauth_server.h"
#include "headless_chromium.h"
#include "raw_http.h"

namespace wrenfold {
namespace {

struct Call {
    std::string first;
    std::string second;
    bool operator==(const Call&) const = default;
};

class CallbackPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        const int port = testing::free_port();
        ASSERT_NE(port, 0);
        server = std::make_unique<OAuthCallbackServer>("localhost", port, std::vector<int>{});
        ASSERT_TRUE(server->start([this](const std::string& first, const std::string& second) {
            std::lock_guard lock(mutex);
            calls.push_back({first, second});
            return outcome;
        }));
    }

    std::string load(const std::string& suffix) {
        const testing::BrowserRun run = testing::dump_dom(server->callback_url() + suffix);
        EXPECT_TRUE(run.started) << "chromium could not be run";
        EXPECT_TRUE(run.finished) << "chromium did not finish in time\n" << run.log;
        EXPECT_EQ(run.exit_status, 0) << run.log;
        EXPECT_NE(run.dom.find("auth-container"), std::string::npos) << run.dom << run.log;
        return run.dom;
    }

    std::vector<Call> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::unique_ptr<OAuthCallbackServer> server;
    std::mutex mutex;
    std::vector<Call> calls;
    AuthCallbackOutcome outcome{true, ""};
};

bool has(const std::string& dom, const std::string& text) {
    return dom.find(text) != std::string::npos;
}

// What the page shows: the heading and the status line as rendered (the script's own source,
// which the DOM also holds, names every text the page can show).
struct Shown {
    std::string heading;
    std::string status;  // the status paragraph, with its attributes
};

Shown shown(const std::string& dom) {
    auto element = [&dom](const std::string& open, const std::string& close) {
        const auto start = dom.find(open);
        if (start == std::string::npos) return std::string();
        const auto end = dom.find(close, start);
        return dom.substr(start, end == std::string::npos ? std::string::npos : end - start);
    };
    return {element("<h2 id=\"title\">", "</h2>"), element("<p id=\"status\"", "</p>")};
}

TEST_F(CallbackPageTest, CodeInTheQuerySignsIn) {
    // A code in the query wins over tokens in the fragment.
    const std::string dom = load("?code=pkce-code-4711#access_token=at&refresh_token=rt");
    EXPECT_EQ(recorded(), (std::vector<Call>{{"pkce-code-4711", ""}}));
    const Shown page = shown(dom);
    EXPECT_TRUE(has(page.heading, "Authentication Complete")) << dom;
    EXPECT_TRUE(has(page.status, R"(class="success">✓ Success! Please return to Wrenfold.)"))
        << page.status;
    EXPECT_FALSE(has(dom, "pkce-code-4711"));
    EXPECT_TRUE(has(dom, R"(id="spinner" class="spinner" style="display: none;")")) << dom;
}

TEST_F(CallbackPageTest, AFailedSignInIsShownAsFailed) {
    outcome = {false, "The sign-in link has expired."};
    const std::string dom = load("?code=stale");
    EXPECT_EQ(recorded(), (std::vector<Call>{{"stale", ""}}));
    const Shown page = shown(dom);
    EXPECT_TRUE(has(page.heading, "Authentication Failed")) << dom;
    EXPECT_TRUE(has(page.status, R"(class="error">❌ The sign-in link has expired.)"))
        << page.status;
}

TEST_F(CallbackPageTest, TokensInTheFragmentAreRefused) {
    // The client asks for a code; tokens in the address were put there by someone else.
    const std::string dom = load("#access_token=header.payload.sig&refresh_token=r-1&type=x");
    EXPECT_TRUE(recorded().empty());
    const Shown page = shown(dom);
    EXPECT_TRUE(has(page.heading, "Authentication Failed")) << dom;
    EXPECT_TRUE(has(page.status, "❌ Sign-in with tokens is not accepted.")) << page.status;
    EXPECT_FALSE(has(dom, "header.payload.sig"));
}

TEST_F(CallbackPageTest, AnErrorFromTheServiceIsShownByItsCodeOnly) {
    struct Case {
        std::string suffix;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"?error=access_denied&error_description=Cancelled#error=access_denied&sb=",
         "❌ The sign-in did not complete (access_denied)."},
        {"#error=server_error&error_code=unexpected_failure", "(server_error)"},
        // Anyone can write into this address: free text is not shown.
        {"?error=Call+0800+to+unlock+your+account", "(unknown_error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        const Shown page = shown(load(c.suffix));
        EXPECT_TRUE(has(page.heading, "Authentication Failed")) << page.heading;
        EXPECT_TRUE(has(page.status, c.shown)) << page.status;
        EXPECT_FALSE(has(page.status, "0800"));
    }
    EXPECT_TRUE(recorded().empty());
}

TEST_F(CallbackPageTest, NothingToSendShowsFailedAndSendsNothing) {
    for (const std::string suffix : {"", "?code=#access_token=only-access"}) {
        SCOPED_TRACE(suffix);
        const Shown page = shown(load(suffix));
        EXPECT_TRUE(has(page.heading, "Authentication Failed")) << page.heading;
        EXPECT_TRUE(
            has(page.status, "❌ No authentication code received. Please try logging in again."))
            << page.status;
    }
    EXPECT_TRUE(recorded().empty());
}

}  // namespace
}  // namespace wrenfold
