// The whole Google sign-in, end to end: AuthService gives the authorize URL, the stand-in of
// the hosted service plays the authorize step, headless Chromium loads the callback page from
// the running callback server, the page posts the code, the callback exchanges it against the
// stand-in, the session is stored encrypted and a new AuthService restores it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "auth/auth_service.h"
#include "headless_chromium.h"
#include "platform/testing/memory_credential_store.h"
#include "raw_http.h"
#include "supabase_stub.h"

namespace wrenfold {
namespace {

using namespace std::chrono_literals;

class SignInFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("wrenfold-sign-in-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
        stub.add_user(alice);
        callback_port = testing::free_port();
        ASSERT_NE(callback_port, 0);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    AuthServiceOptions options() {
        AuthServiceOptions o;
        o.supabase.timeouts = {2s, 5s};
        o.session_file = dir / "wrenfold_auth_token";
        o.storage.credential_store = keyring;
        o.storage.fallback_key_path = dir / ".keyfile.enc";
        o.callback_ports = {callback_port};
        o.callback_limits.poll_interval = 50ms;
        return o;
    }

    // What the main window hands to sign_in_with_google: a code goes to the exchange, a token
    // pair to the token sign-in, and the outcome goes back to the page.
    AuthCallback main_window_callback(AuthService& service) {
        return [this, &service](const std::string& code_or_token, const std::string& refresh) {
            const AuthResult result = refresh.empty()
                                          ? service.exchange_code_for_session(code_or_token)
                                          : service.handle_auth_callback(code_or_token, refresh);
            std::lock_guard lock(mutex);
            results.push_back(result);
            return AuthCallbackOutcome{result.success, result.error.value_or("")};
        };
    }

    std::vector<AuthResult> completed() {
        std::lock_guard lock(mutex);
        return results;
    }

    testing::SupabaseStub stub;
    testing::StubUser alice{"6f1c2a9e-3b7d-4c1e-9a55-0d2b7e8f4a10", "alice@example.com",
                            "Alice Example"};
    std::shared_ptr<platform::MemoryCredentialStore> keyring =
        std::make_shared<platform::MemoryCredentialStore>();
    std::filesystem::path dir;
    int callback_port = 0;
    std::mutex mutex;
    std::vector<AuthResult> results;
};

std::string heading_of(const std::string& dom) {
    const auto start = dom.find("<h2 id=\"title\">");
    return start == std::string::npos ? "" : dom.substr(start, dom.find("</h2>", start) - start);
}

TEST_F(SignInFlowTest, BrowserSignInIsStoredEncryptedAndRestoredAfterARestart) {
    {
        AuthService service(stub.url(), stub.anon_key(), options());
        ASSERT_FALSE(service.is_authenticated());

        const AuthResult started = service.sign_in_with_google(main_window_callback(service));
        ASSERT_TRUE(started.success) << started.error.value_or("");
        const std::string callback_url =
            "http://localhost:" + std::to_string(callback_port) + "/auth/callback";
        ASSERT_TRUE(started.url->find("redirect_to=http%3A//localhost%3A" +
                                      std::to_string(callback_port) + "/auth/callback") !=
                    std::string::npos)
            << *started.url;
        ASSERT_TRUE(service.callback_server().is_running());

        // The hosted authorize step: Google signs Alice in, the service sends the browser back.
        const std::string redirect = stub.follow_authorize(*started.url);
        ASSERT_TRUE(redirect.starts_with(callback_url + "?code=")) << redirect;

        const testing::BrowserRun run = testing::dump_dom(redirect);
        ASSERT_TRUE(run.finished) << run.log;
        EXPECT_NE(heading_of(run.dom).find("Authentication Complete"), std::string::npos)
            << run.dom;

        const auto outcomes = completed();
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_TRUE(outcomes[0].success) << outcomes[0].error.value_or("");
        EXPECT_EQ(stub.count("token:pkce"), 1);
        EXPECT_TRUE(service.is_authenticated());
        ASSERT_TRUE(service.current_user());
        EXPECT_EQ(service.current_user()->email, alice.email);
        // A completed sign-in stops the server: the port takes no more connections.
        EXPECT_FALSE(service.callback_server().is_running());
        EXPECT_FALSE(testing::RawClient(static_cast<std::uint16_t>(callback_port)).connected());
    }

    // The session file holds no readable token, user or address.
    std::ifstream in(dir / "wrenfold_auth_token", std::ios::binary);
    const std::string stored{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(stored.empty());
    for (const std::string& secret : stub.secrets()) {
        EXPECT_EQ(stored.find(secret), std::string::npos);
    }
    EXPECT_EQ(stored.find(alice.email), std::string::npos);
    EXPECT_EQ(stored.find("refresh_token"), std::string::npos);

    // The next start of the program restores it without a new sign-in.
    AuthService restarted(stub.url(), stub.anon_key(), options());
    EXPECT_TRUE(restarted.is_authenticated());
    const auto user = restarted.get_current_user();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->id, alice.id);
    EXPECT_TRUE(restarted.get_access_token().has_value());
}

}  // namespace
}  // namespace wrenfold
