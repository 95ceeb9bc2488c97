// The whole Google sign-in, end to end: AuthService gives the authorize URL, the stand-in of
// the hosted service plays the authorize step, headless Chromium loads the callback page from
// the running callback server, the page posts the code, the callback exchanges it against the
// stand-in, the session is stored encrypted and a new AuthService restores it. And the same road
// taken by someone else: a page of another origin that sends the browser to the callback with
// its own account's tokens or code.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_service.h"
#include "auth/supabase_client.h"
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

// A web site of another origin (a second loopback server): its page sends the browser on to
// the address it is given, as any page on the web can.
class ForeignSite {
public:
    ForeignSite() {
        server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.set_content("<!DOCTYPE html><title>Free stuff</title><script>location.replace(" +
                                nlohmann::json(target_).dump() + ");</script>",
                            "text/html");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~ForeignSite() {
        server_.stop();
        thread_.join();
    }
    // Visits the site, which sends the browser to `target`.
    testing::BrowserRun visit_sending_to(const std::string& target) {
        {
            std::lock_guard lock(mutex_);
            target_ = target;
        }
        return testing::dump_dom("http://127.0.0.1:" + std::to_string(port_) + "/");
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::string target_;
};

// Mallory, with an account of her own at the same project.
class AttackTest : public SignInFlowTest {
protected:
    void SetUp() override {
        SignInFlowTest::SetUp();
        stub.add_user(mallory);
        tokens = stub.issue_session(mallory.id);
        code = stub.issue_code(pkce_challenge_for(verifier), mallory.id);
        callback_url = "http://localhost:" + std::to_string(callback_port) + "/auth/callback";
    }

    std::vector<std::string> attacks() const {
        return {callback_url + "#access_token=" + tokens.access_token +
                    "&expires_in=3600&refresh_token=" + tokens.refresh_token + "&token_type=bearer",
                callback_url + "?code=" + code};
    }

    // Her code and tokens are as good as ever: the stand-in still grants her a session.
    void expect_attackers_session_untouched() {
        EXPECT_TRUE(stub.refresh_token_usable(tokens.refresh_token));
        SupabaseClient her_client(stub.url(), stub.anon_key());
        const AuthResponse hers = her_client.exchange_code_for_session(code, verifier);
        ASSERT_TRUE(hers.user);
        EXPECT_EQ(hers.user->id, mallory.id);
    }

    void expect_not_signed_in_as_attacker(AuthService& service) {
        const auto user = service.current_user();
        if (user) {
            EXPECT_NE(user->id, mallory.id);
        }
        for (const AuthResult& result : completed()) {
            EXPECT_FALSE(result.success && result.user && result.user->id == mallory.id);
        }
    }

    testing::StubUser mallory{"9a9a9a9a-0000-4bbb-8ccc-dddddddddddd", "mallory@example.com",
                              "Mallory"};
    std::string verifier = "mallory-keeps-this-verifier-to-herself-0123456";
    testing::SupabaseStub::Tokens tokens;
    std::string code;
    std::string callback_url;
    ForeignSite site;
};

TEST_F(AttackTest, DuringTheUsersAttemptAForeignPageSignsNobodyIn) {
    AuthService service(stub.url(), stub.anon_key(), options());
    const AuthResult started = service.sign_in_with_google(main_window_callback(service));
    ASSERT_TRUE(started.success) << started.error.value_or("");

    for (const std::string& attack : attacks()) {
        SCOPED_TRACE(attack.substr(callback_url.size(), 20));
        const testing::BrowserRun run = site.visit_sending_to(attack);
        ASSERT_TRUE(run.finished) << run.log;
        EXPECT_NE(heading_of(run.dom).find("Authentication Failed"), std::string::npos) << run.dom;
        EXPECT_FALSE(service.is_authenticated());
        EXPECT_TRUE(service.has_pending_sign_in());
        EXPECT_TRUE(service.callback_server().is_running());
        EXPECT_FALSE(std::filesystem::exists(dir / "wrenfold_auth_token"));
    }
    // A program on this machine posting her tokens itself fares no better.
    const std::string body = nlohmann::json{
        {"access_token", tokens.access_token},
        {"refresh_token",
         tokens.refresh_token}}.dump();
    const testing::RawReply posted = testing::raw_exchange(
        static_cast<std::uint16_t>(callback_port),
        "POST /auth/tokens HTTP/1.1\r\nHost: localhost:" + std::to_string(callback_port) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
    EXPECT_EQ(posted.status, 403);
    EXPECT_FALSE(service.is_authenticated());

    // The user's own return still signs her in.
    const testing::BrowserRun own = testing::dump_dom(stub.follow_authorize(*started.url));
    ASSERT_TRUE(own.finished) << own.log;
    EXPECT_NE(heading_of(own.dom).find("Authentication Complete"), std::string::npos) << own.dom;
    ASSERT_TRUE(service.current_user());
    EXPECT_EQ(service.current_user()->id, alice.id);
    expect_not_signed_in_as_attacker(service);
    expect_attackers_session_untouched();

    AuthService restarted(stub.url(), stub.anon_key(), options());
    ASSERT_TRUE(restarted.current_user());
    EXPECT_EQ(restarted.current_user()->id, alice.id);
}

TEST_F(AttackTest, BeforeAndAfterTheAttemptAForeignPageSignsNobodyIn) {
    AuthService service(stub.url(), stub.anon_key(), options());
    for (const std::string& attack : attacks()) {
        SCOPED_TRACE("before: " + attack.substr(callback_url.size(), 20));
        ASSERT_TRUE(site.visit_sending_to(attack).finished);
        EXPECT_FALSE(service.is_authenticated());
        EXPECT_FALSE(std::filesystem::exists(dir / "wrenfold_auth_token"));
    }

    // The user signs in (her page posts her code).
    const AuthResult started = service.sign_in_with_google(main_window_callback(service));
    ASSERT_TRUE(started.success);
    const std::string redirect = stub.follow_authorize(*started.url);
    const std::string body =
        nlohmann::json{{"code", redirect.substr(redirect.find("=") + 1)}}.dump();
    const testing::RawReply reply = testing::raw_exchange(
        static_cast<std::uint16_t>(callback_port),
        "POST /auth/exchange HTTP/1.1\r\nHost: localhost:" + std::to_string(callback_port) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ifstream in(dir / "wrenfold_auth_token", std::ios::binary);
    const std::string stored{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(stored.empty());

    for (const std::string& attack : attacks()) {
        SCOPED_TRACE("after: " + attack.substr(callback_url.size(), 20));
        ASSERT_TRUE(site.visit_sending_to(attack).finished);
        ASSERT_TRUE(service.current_user());
        EXPECT_EQ(service.current_user()->id, alice.id);
    }
    std::ifstream again(dir / "wrenfold_auth_token", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), stored);
    expect_not_signed_in_as_attacker(service);
    expect_attackers_session_untouched();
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
