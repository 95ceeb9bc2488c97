/*
 * Exercises AuthService against a SupabaseStub HTTP server: the PKCE sign-in with its loopback
 * callback server, the exchange of a code for a session, storing that session in a file, and
 * restoring or renewing it when the next service is constructed. It also covers token renewal,
 * sign-out, and which failures end a stored session. Time is injected: now_ is the token clock
 * read by both the service and the stub, and steady_seconds_ drives the callback server's time
 * limit, so tests move time by adding to these atomics and never sleep. The stub counts requests
 * per route ("token:pkce", "token:refresh_token", "select:users", "user", "logout"), which is how
 * tests prove a request was or was not sent. Each test gets a fresh temporary directory, an
 * in-memory credential store and one callback port chosen at set-up.
 */
#include "auth/auth_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "foundation/config.h"
#include "net/http_client.h"
#include "platform/testing/memory_credential_store.h"
#include "raw_http.h"
#include "supabase_stub.h"
#include "support/wait.h"

using namespace std::chrono_literals;

namespace wrenfold {
namespace {

using testing::poll_until;
using testing::StubUser;
using testing::SupabaseStub;

// A listening IPv4 loopback socket on a free port, held for the life of the object.
class HeldPort {
public:
    // The zero-initialised address leaves sin_port at 0, so bind lets the kernel choose a free
    // loopback port. getsockname then reads back the chosen port, and listen keeps the port
    // occupied while the object lives.
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(fd_, 1);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { release(); }
    int port() const { return port_; }
    // Closing frees the port. Setting fd_ to -1 makes a second call, such as the destructor's, do
    // nothing.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The probe closes on return, so the port was free a moment ago and is now unbound. The
// connection-refused case relies on this to get an address nobody listens on.
int free_port() {
    HeldPort probe;
    return probe.port();
}

// Everything written to stderr (where the log goes) while the object lives.
class StderrCapture {
public:
    // Pending stderr output is flushed first so it goes to the old target. A duplicate of fd 2 is
    // saved and fd 2 is pointed at the file. The FILE can be closed at once because fd 2 holds its
    // own reference to the file.
    explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        std::FILE* out = std::fopen(file_.c_str(), "w");
        ::dup2(::fileno(out), 2);
        std::fclose(out);
    }
    ~StderrCapture() { restore(); }
    // Restores stderr before reading so everything buffered is flushed into the file. After this
    // the capture is over.
    std::string text() {
        restore();
        std::ifstream in(file_);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    // The saved_ guard makes the destructor's call after text() do nothing, instead of restoring
    // twice or closing a stale descriptor.
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::filesystem::path file_;
    int saved_ = -1;
};

// Returns everything after "?code=" (6 characters), including any later parameters. For
// "…/auth/callback?code=xyz" it gives "xyz". A redirect without the marker gives an empty string.
std::string code_of(const std::string& redirect) {
    const size_t at = redirect.find("?code=");
    return at == std::string::npos ? std::string() : redirect.substr(at + 6);
}

class AuthServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name joins the process id and a random number, so parallel test processes
        // never share a session file.
        dir_ = std::filesystem::temp_directory_path() /
               ("wrenfold-auth-" + std::to_string(::getpid()) + "-" +
                std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
        stub_.add_user(alice_);
        // bob_ is added without a row, which the user-row test relies on.
        stub_.add_user(bob_, /*with_row=*/false);
        // Every service built in a test listens on this one port, which was only known to be free
        // at set-up.
        callback_port_ = free_port();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    AuthServiceOptions options() {
        AuthServiceOptions o;
        // The stub reads now_ too, so adding to it ages tokens on both sides at once.
        o.supabase.clock = [this] { return now_.load(); };
        o.supabase.timeouts = {2s, 5s};
        o.session_file = session_file();
        o.storage.credential_store = keyring_;
        o.storage.fallback_key_path = dir_ / ".keyfile.enc";
        o.callback_ports = {callback_port_};
        // The callback loop wakes every 50 ms, so a change to steady_seconds_ is noticed soon
        // after the next request or tick.
        o.callback_limits.poll_interval = 50ms;
        o.callback_limits.clock = [this] { return steady_now(); };
        return o;
    }
    std::chrono::steady_clock::time_point steady_now() const {
        // Counts from the steady clock's epoch plus steady_seconds_, so the callback limit moves
        // only when a test adds seconds, never with real time.
        return std::chrono::steady_clock::time_point{} + std::chrono::seconds(steady_seconds_);
    }
    std::filesystem::path session_file() const { return dir_ / "wrenfold_auth_token"; }

    // An empty url means the stub's own address. The unreachable test passes a closed port
    // instead.
    std::unique_ptr<AuthService> make_service(const std::string& url = {}) {
        return std::make_unique<AuthService>(url.empty() ? stub_.url() : url, stub_.anon_key(),
                                             options());
    }

    // The sign-in as the browser and the callback page would drive it, minus the browser.
    AuthResult sign_in(AuthService& service, const std::string& user_id) {
        // Tells the stub which user the next authorize request signs in.
        stub_.set_next_sign_in(user_id);
        // The callback does nothing. The test plays the browser itself by following the authorize
        // URL at the stub and taking the code from its redirect.
        const AuthResult started = service.sign_in_with_google(
            [](const std::string&, const std::string&) { return AuthCallbackOutcome{}; });
        EXPECT_TRUE(started.success) << started.error.value_or("");
        // Without a URL there is nothing to follow, so the failed start is returned as is.
        if (!started.url) return started;
        return service.exchange_code_for_session(code_of(stub_.follow_authorize(*started.url)));
    }

    std::unique_ptr<AuthService> signed_in_service() {
        auto service = make_service();
        const AuthResult result = sign_in(*service, alice_.id);
        EXPECT_TRUE(result.success) << result.error.value_or("");
        return service;
    }

    // Atomic because the service's threads and the stub's server thread read the clocks while the
    // test changes them.
    std::atomic<std::int64_t> now_{1'800'000'000};
    std::atomic<std::int64_t> steady_seconds_{1'000'000};  // the sign-in timeout's clock
    SupabaseStub stub_{[this] { return now_.load(); }};
    StubUser alice_{"6f1c2a9e-3b7d-4c1e-9a55-0d2b7e8f4a10", "alice@example.com", "Alice Example"};
    StubUser bob_{"b0b0b0b0-1111-4222-a333-444455556666", "bob@example.com", "Bob Example"};
    std::shared_ptr<platform::MemoryCredentialStore> keyring_ =
        std::make_shared<platform::MemoryCredentialStore>();
    std::filesystem::path dir_;
    int callback_port_ = 0;
};

TEST_F(AuthServiceTest, FreshSignInStoresTheSessionAndARestartRestoresIt) {
    auto service = make_service();
    EXPECT_FALSE(service->is_authenticated());
    EXPECT_EQ(stub_.count("select:users"), 0);

    stub_.set_next_sign_in(alice_.id);
    const AuthResult started = service->sign_in_with_google(
        [](const std::string&, const std::string&) { return AuthCallbackOutcome{}; });
    ASSERT_TRUE(started.success) << started.error.value_or("");
    // Only the colons of the redirect target are percent-encoded (http%3A//localhost%3A<port>);
    // the slashes stay as they are.
    const std::string prefix =
        stub_.url() + "/auth/v1/authorize?provider=google&redirect_to=http%3A//localhost%3A" +
        std::to_string(callback_port_) + "/auth/callback&code_challenge=";
    const std::string suffix = "&code_challenge_method=S256";
    ASSERT_TRUE(started.url->starts_with(prefix)) << *started.url;
    ASSERT_TRUE(started.url->ends_with(suffix)) << *started.url;
    // 43 characters is the unpadded base64url length of a 32-byte SHA-256 digest (32 × 4 / 3
    // rounded up). So the challenge fills the whole gap between prefix and suffix.
    EXPECT_EQ(started.url->size(), prefix.size() + 43 + suffix.size());
    EXPECT_TRUE(service->callback_server().is_running());
    EXPECT_TRUE(service->has_pending_sign_in());

    const std::string code = code_of(stub_.follow_authorize(*started.url));
    const AuthResult done = service->exchange_code_for_session(code);
    ASSERT_TRUE(done.success) << done.error.value_or("");
    EXPECT_EQ(done.user->id, alice_.id);
    EXPECT_EQ(done.user->email, alice_.email);
    EXPECT_EQ(done.user->user_metadata["full_name"], "Alice Example");
    EXPECT_TRUE(service->is_authenticated());
    EXPECT_FALSE(service->has_pending_sign_in());
    // A finished exchange clears the pending pair and stops the callback server.
    EXPECT_FALSE(service->callback_server().is_running());
    EXPECT_EQ(stub_.count("select:users"), 1);
    EXPECT_TRUE(std::filesystem::exists(session_file()));

    // The attempt is over: the code brought back again (the page reloaded) is not even sent,
    // and the signed-in user stays.
    const AuthResult again = service->exchange_code_for_session(code);
    EXPECT_FALSE(again.success);
    EXPECT_EQ(again.error, std::string(NO_SIGN_IN_PENDING_ERROR));
    // The count stays at 1, so the repeated code was refused locally and never reached the stub.
    EXPECT_EQ(stub_.count("token:pkce"), 1);
    EXPECT_TRUE(service->is_authenticated());

    // Destroying the service means the next one must work from the session file alone.
    service.reset();
    auto restarted = make_service();
    ASSERT_TRUE(restarted->is_authenticated());
    EXPECT_EQ(restarted->current_user()->email, alice_.email);
    // The access token is still fresh, so the restore makes no refresh request and only looks up
    // the user row, which brings select:users to 2.
    EXPECT_EQ(stub_.count("token:refresh_token"), 0);
    EXPECT_EQ(stub_.count("select:users"), 2);
}

TEST_F(AuthServiceTest, RestoreWithAnExpiredAccessTokenRenewsAndWritesTheRotatedTokenBack) {
    signed_in_service().reset();
    // Tokens in these tests last 3600 seconds, so 3601 puts the restore past expiry and forces a
    // renewal.
    now_ += 3601;

    auto second = make_service();
    ASSERT_TRUE(second->is_authenticated());
    EXPECT_EQ(stub_.count("token:refresh_token"), 1);
    second.reset();

    // The stored refresh token was spent by that renewal; only the written-back one works.
    now_ += 3601;
    auto third = make_service();
    ASSERT_TRUE(third->is_authenticated());
    EXPECT_EQ(stub_.count("token:refresh_token"), 2);
}

TEST_F(AuthServiceTest, RenewalForATokenRequestIsWrittenBack) {
    auto service = signed_in_service();
    const std::optional<std::string> first = service->get_access_token();
    ASSERT_TRUE(first);
    EXPECT_EQ(stub_.count("token:refresh_token"), 0);

    // 3595 seconds after sign-in leaves 5 seconds of validity, which the service already treats as
    // due for renewal.
    now_ += 3600 - 5;  // inside the renewal margin
    const std::optional<std::string> renewed = service->get_access_token();
    ASSERT_TRUE(renewed);
    EXPECT_NE(*renewed, *first);
    EXPECT_EQ(stub_.count("token:refresh_token"), 1);
    service.reset();

    auto restarted = make_service();
    ASSERT_TRUE(restarted->is_authenticated());
    // The restarted service hands back the same token without refreshing, so the renewal was saved
    // together with its new expiry.
    EXPECT_EQ(restarted->get_access_token(), renewed);
    EXPECT_EQ(stub_.count("token:refresh_token"), 1);
}

// Eight threads ask at the moment of expiry. All must get the same token, and the stub must see
// exactly one refresh.
TEST_F(AuthServiceTest, ConcurrentTokenRequestsRenewOnlyOnce) {
    auto service = signed_in_service();
    now_ += 3600;
    std::vector<std::thread> workers;
    std::vector<std::optional<std::string>> tokens(8);
    for (size_t i = 0; i < tokens.size(); ++i) {
        workers.emplace_back([&, i] { tokens[i] = service->get_access_token(); });
    }
    for (auto& worker : workers) worker.join();
    for (const auto& token : tokens) {
        ASSERT_TRUE(token);
        EXPECT_EQ(*token, *tokens[0]);
    }
    EXPECT_EQ(stub_.count("token:refresh_token"), 1);
}

TEST_F(AuthServiceTest, ServiceUnreachableAtStartKeepsTheStoredSession) {
    signed_in_service().reset();
    struct Case {
        const char* name;
        bool closed_port;
    };
    // Two kinds of outage: a port nobody listens on (connection refused), and the stub answering
    // every route as unavailable (503).
    for (const Case& c : {Case{"connection refused", true}, Case{"503 from the gateway", false}}) {
        SCOPED_TRACE(c.name);
        stub_.set_unavailable(!c.closed_port);
        auto offline = make_service(
            c.closed_port ? "http://127.0.0.1:" + std::to_string(free_port()) : std::string());
        // Unreachable means not signed in for now, yet the session file must survive so the later
        // online service restores it.
        EXPECT_FALSE(offline->is_authenticated());
        EXPECT_FALSE(offline->get_access_token());
        offline.reset();
        stub_.set_unavailable(false);
        EXPECT_TRUE(std::filesystem::exists(session_file()));
    }
    auto online = make_service();
    EXPECT_TRUE(online->is_authenticated());
}

// Of these cases only the two 400 replies whose code says the refresh token or session is gone end
// the session. Proxy pages, gateway errors, a sign-in page answering 200, another kind of 400 and
// a user lookup without an id all leave it stored.
TEST_F(AuthServiceTest, OnlyTheServicesOwnRefusalEndsAStoredSession) {
    using Canned = SupabaseStub::CannedReply;
    struct Case {
        const char* name;
        const char* route;  // "user": a fresh access token is checked; else it is renewed
        Canned reply;
        bool ends;
    };
    const std::vector<Case> cases = {
        {"a proxy's page",
         "token:refresh_token",
         {403, "<html><body>Access denied</body></html>", "text/html"},
         false},
        {"a gateway's 404",
         "token:refresh_token",
         {404, R"({"message":"no Route matched with those values"})"},
         false},
        {"a network's sign-in page",
         "token:refresh_token",
         {200, "<html>Accept the terms to use this Wi-Fi</html>", "text/html"},
         false},
        {"a 400 of another kind",
         "token:refresh_token",
         {400, R"({"code":"bad_json","message":"Could not parse request body as JSON"})"},
         false},
        {"a user without an id", "user", {200, R"({"email":"alice@example.com"})"}, false},
        {"the user lookup behind a proxy",
         "user",
         {403, "<html>Forbidden</html>", "text/html"},
         false},
        {"the refresh token is unknown",
         "token:refresh_token",
         {400, R"({"code":"refresh_token_not_found","message":"Invalid Refresh Token: Refresh )"
               R"(Token Not Found"})"},
         true},
        {"the session was ended elsewhere",
         "token:refresh_token",
         {400, R"({"code":"session_not_found","message":"Invalid Refresh Token: No Valid )"
               R"(Session Found"})"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signed_in_service().reset();
        // For the "user" route the token stays fresh, so the restore checks the user instead of
        // renewing.
        if (std::string(c.route) != "user") now_ += 3601;  // the restore has to renew
        // Reads the raw bytes before the bad reply, so the cases that must not end the session can
        // prove the file is unchanged byte for byte.
        const std::string stored = [this] {
            std::ifstream in(session_file(), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();

        stub_.set_canned_reply(c.route, c.reply);
        EXPECT_FALSE(make_service()->is_authenticated());
        // Clears the canned reply so the checks below see the stub's normal answers.
        stub_.set_canned_reply(c.route, std::nullopt);

        if (c.ends) {
            EXPECT_FALSE(std::filesystem::exists(session_file()));
        } else {
            std::ifstream in(session_file(), std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), stored);
            // The kept session works again once the service answers normally.
            EXPECT_TRUE(make_service()->is_authenticated());
        }
    }
}

// A successful renewal followed by a failing user lookup must still save the new tokens, because
// the stored refresh token was spent. This is checked both at start-up and during a later user
// check.
TEST_F(AuthServiceTest, ARenewalIsWrittenBackWhenTheUserLookupAfterItFails) {
    const SupabaseStub::CannedReply lookup_fails{503, R"({"message":"upstream unavailable"})"};
    {
        SCOPED_TRACE("at start");
        signed_in_service().reset();
        now_ += 3601;
        // The refresh reply carries no user, so the service has to look the user up separately,
        // and that lookup gets the 503.
        stub_.set_refresh_answers_without_user(true);
        stub_.set_canned_reply("user", lookup_fails);
        EXPECT_FALSE(make_service()->is_authenticated());
        EXPECT_EQ(stub_.count("token:refresh_token"), 1);
        stub_.set_refresh_answers_without_user(false);
        stub_.set_canned_reply("user", std::nullopt);
        // The stored refresh token was spent by that renewal; the renewed one must be there.
        now_ += 60;
        EXPECT_TRUE(make_service()->is_authenticated());
    }
    {
        SCOPED_TRACE("checking the user");
        auto service = signed_in_service();
        const int renewals = stub_.count("token:refresh_token");
        now_ += 3600;
        stub_.set_canned_reply("user", lookup_fails);
        // The token expired after 3600 seconds, so this call renews first and then fails on the
        // lookup.
        EXPECT_FALSE(service->get_current_user());
        EXPECT_EQ(stub_.count("token:refresh_token"), renewals + 1);
        service.reset();
        stub_.set_canned_reply("user", std::nullopt);
        EXPECT_TRUE(make_service()->is_authenticated());
    }
}

TEST_F(AuthServiceTest, SignOutEndsTheSessionOnlineAndOffline) {
    for (const bool online : {true, false}) {
        SCOPED_TRACE(online ? "online" : "offline");
        auto service = signed_in_service();
        const std::string token = *service->get_access_token();
        // An unfinished sign-in attempt leaves the callback server running; sign-out keeps it.
        ASSERT_TRUE(service
                        ->sign_in_with_google([](const std::string&, const std::string&) {
                            return AuthCallbackOutcome{};
                        })
                        .success);
        stub_.set_unavailable(!online);
        // The logout request is counted in both loops, so it is attempted even when the stub
        // answers as unavailable.
        const int logouts = stub_.count("logout");

        const AuthResult result = service->sign_out();
        EXPECT_TRUE(result.success) << result.error.value_or("");
        EXPECT_FALSE(service->is_authenticated());
        EXPECT_FALSE(service->get_access_token());
        EXPECT_FALSE(std::filesystem::exists(session_file()));
        EXPECT_EQ(stub_.count("logout"), logouts + 1);
        EXPECT_FALSE(service->has_pending_sign_in());
        EXPECT_TRUE(service->callback_server().is_running());
        stub_.set_unavailable(false);

        // Revoked at the service only when it could be reached.
        HttpRequest probe;
        probe.url = stub_.url() + "/auth/v1/user";
        probe.headers = {{"apikey", stub_.anon_key()}, {"Authorization", "Bearer " + token}};
        EXPECT_EQ(HttpClient().send(probe).status, online ? 403 : 200);

        service.reset();
        EXPECT_FALSE(make_service()->is_authenticated());
    }
}

TEST_F(AuthServiceTest, IsAuthenticatedAnswersAtOnceWhileAnExchangeWaitsForTheService) {
    auto service = make_service();
    stub_.set_next_sign_in(alice_.id);
    const AuthResult started = service->sign_in_with_google(
        [](const std::string&, const std::string&) { return AuthCallbackOutcome{}; });
    ASSERT_TRUE(started.success);
    const std::string code = code_of(stub_.follow_authorize(*started.url));

    // hold stalls the token:pkce request at the stub until release, and arrived reports that it
    // got there. The exchange is therefore stuck mid-request.
    stub_.hold("token:pkce");
    std::thread exchange([&] { EXPECT_TRUE(service->exchange_code_for_session(code).success); });
    while (stub_.arrived("token:pkce") == 0) std::this_thread::yield();
    // The exchange holds the session lock for its request; this must not wait for it.
    EXPECT_FALSE(service->is_authenticated());
    // Releasing lets the exchange finish, after which the user is signed in.
    stub_.release("token:pkce");
    exchange.join();
    EXPECT_TRUE(service->is_authenticated());
}

// With no session file, nothing is sent at all: no user lookup, no row check, and no activity call
// when given no user.
TEST_F(AuthServiceTest, NoStoredSession) {
    auto service = make_service();
    EXPECT_FALSE(service->is_authenticated());
    EXPECT_FALSE(service->get_access_token());
    EXPECT_FALSE(service->get_current_user());
    service->update_app_activity(std::nullopt, APP_VERSION);
    EXPECT_EQ(stub_.count("select:users"), 0);
    EXPECT_EQ(stub_.count("user"), 0);
    EXPECT_TRUE(stub_.rpc_calls().empty());
}

// An empty URL, an empty key, or both, each throws invalid_argument with the fixed message. No
// session file is created.
TEST_F(AuthServiceTest, MissingConfigurationRefusesConstruction) {
    for (const auto& [url, key] : std::vector<std::pair<std::string, std::string>>{
             {"", stub_.anon_key()}, {stub_.url(), ""}, {"", ""}}) {
        try {
            AuthService service(url, key, options());
            ADD_FAILURE() << "constructed without configuration";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(),
                         "SUPABASE_URL and SUPABASE_ANON_KEY must be configured in config");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(session_file()));
}

// The only candidate port is held by a listening socket, so sign-in fails with the port text and
// leaves nothing pending.
TEST_F(AuthServiceTest, NoFreePortGivesThePortTextAndALaterAttemptSearchesAgain) {
    HeldPort taken;
    AuthServiceOptions o = options();
    o.callback_ports = {taken.port()};
    AuthService service(stub_.url(), stub_.anon_key(), o);
    auto callback = [](const std::string&, const std::string&) { return AuthCallbackOutcome{}; };

    const AuthResult refused = service.sign_in_with_google(callback);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.error, std::string(PORTS_IN_USE_ERROR));
    EXPECT_FALSE(service.has_pending_sign_in());

    // Once the port is freed, the same service binds it on the next try. The failed search left
    // nothing behind that blocks a new one.
    taken.release();
    const AuthResult started = service.sign_in_with_google(callback);
    ASSERT_TRUE(started.success) << started.error.value_or("");
    // taken.port() still answers after release, because release only resets fd_.
    EXPECT_NE(started.url->find("localhost%3A" + std::to_string(taken.port())), std::string::npos);
}

TEST_F(AuthServiceTest, FailedExchangesLeaveTheUserAndTheAttemptAsTheyWere) {
    auto service = signed_in_service();
    const std::string stored_before = [this] {
        std::ifstream in(session_file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();

    struct Case {
        const char* name;
        std::optional<nlohmann::json> answer;  // replaces the service's session answer
        bool foreign_code;
        const char* error_part;
    };
    const nlohmann::json bob_user = {{"id", bob_.id}, {"email", bob_.email}};
    const std::vector<Case> cases = {
        {"a code of someone else's attempt", std::nullopt, true, "bad_code_verifier"},
        {"empty answer", nlohmann::json::object(), false, "without a session"},
        {"user without a session", nlohmann::json{{"user", bob_user}}, false, "without a session"},
        {"tokens without a user",
         nlohmann::json{{"access_token", "a.b.c"}, {"refresh_token", "r"}, {"expires_at", 1}},
         false, "without a session"},
    };
    std::string last_url;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stub_.set_next_sign_in(bob_.id);
        const AuthResult started = service->sign_in_with_google(
            [](const std::string&, const std::string&) { return AuthCallbackOutcome{}; });
        ASSERT_TRUE(started.success);
        last_url = *started.url;
        // issue_code mints a code bound to the challenge of a different verifier. The exchange
        // then sends this attempt's verifier, and the stub rejects the mismatch.
        const std::string code =
            c.foreign_code ? stub_.issue_code(pkce_challenge_for("another-verifier"), bob_.id)
                           : code_of(stub_.follow_authorize(*started.url));
        stub_.set_exchange_answer_override(c.answer);

        const AuthResult result = service->exchange_code_for_session(code);
        EXPECT_FALSE(result.success);
        EXPECT_NE(result.error->find(c.error_part), std::string::npos) << *result.error;
        // Each failure leaves alice_ signed in and the attempt pending with its server running, so
        // the user can try again.
        EXPECT_EQ(service->current_user()->id, alice_.id);
        EXPECT_TRUE(service->has_pending_sign_in());
        EXPECT_TRUE(service->callback_server().is_running());
    }
    // The session file is byte for byte what it was before the failed exchanges.
    std::ifstream in(session_file(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), stored_before);
    // The client's session is still Alice's.
    EXPECT_EQ(service->get_current_user()->id, alice_.id);

    // After a foreign code failed, the user's own code of the same attempt still works.
    const AuthResult foreign = service->exchange_code_for_session(
        stub_.issue_code(pkce_challenge_for("another-verifier"), bob_.id));
    // A foreign code fails again, but it does not use up the pending verifier.
    EXPECT_FALSE(foreign.success);
    const AuthResult own =
        service->exchange_code_for_session(code_of(stub_.follow_authorize(last_url)));
    ASSERT_TRUE(own.success) << own.error.value_or("");
    EXPECT_EQ(service->current_user()->id, bob_.id);
}

// An exchange is refused with NO_SIGN_IN_PENDING_ERROR before any attempt, and again after
// sign-out has ended one, even though the server still listens. No token:pkce request reaches the
// stub either time.
TEST_F(AuthServiceTest, CodesAreTakenOnlyWhileAnAttemptStartedHereIsPending) {
    auto service = make_service();
    const std::string code = stub_.issue_code(pkce_challenge_for("whatever"), bob_.id);
    auto refused = [&] {
        const AuthResult result = service->exchange_code_for_session(code);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.error, std::string(NO_SIGN_IN_PENDING_ERROR));
    };
    refused();  // before any attempt

    // The server still listens after a sign-out ended the attempt.
    ASSERT_TRUE(service
                    ->sign_in_with_google([](const std::string&, const std::string&) {
                        return AuthCallbackOutcome{};
                    })
                    .success);
    service->sign_out();
    ASSERT_TRUE(service->callback_server().is_running());
    refused();
    EXPECT_EQ(stub_.count("token:pkce"), 0);
    EXPECT_FALSE(service->is_authenticated());
}

TEST_F(AuthServiceTest, AnAbandonedAttemptEndsAfterTenMinutesAndSaysSo) {
    auto service = make_service();
    auto callback = [](const std::string&, const std::string&) { return AuthCallbackOutcome{}; };
    std::atomic<int> timeouts = 0;
    auto timed_out = [&] { ++timeouts; };
    // A bare GET to the callback path. A 200 answer means the server loop has run, and so read the
    // clock, since the last change.
    const std::string page =
        "GET /auth/callback HTTP/1.1\r\nHost: localhost:" + std::to_string(callback_port_) +
        "\r\n\r\n";
    // A request served after the clock moved: the loop has looked at the time since.
    const auto served = [&] { return testing::raw_exchange(callback_port_, page).status == 200; };
    const auto stopped = [&] {
        return poll_until([&] { return !service->callback_server().is_running(); }, 10s);
    };

    stub_.set_next_sign_in(alice_.id);
    const AuthResult first = service->sign_in_with_google(callback, timed_out);
    ASSERT_TRUE(first.success);
    const std::string code = code_of(stub_.follow_authorize(*first.url));

    // 599 seconds is one short of the ten-minute limit, so the attempt stays.
    steady_seconds_ += 10 * 60 - 1;
    EXPECT_TRUE(served());
    EXPECT_TRUE(service->callback_server().is_running());
    EXPECT_TRUE(service->has_pending_sign_in());
    EXPECT_EQ(timeouts, 0);

    // The 600th second ends it: the server stops, the timeout callback runs once, the port refuses
    // connections, and the old code is refused without reaching the stub.
    steady_seconds_ += 1;
    EXPECT_TRUE(stopped());
    EXPECT_TRUE(poll_until([&] { return timeouts == 1; }, 10s));
    EXPECT_FALSE(testing::RawClient(static_cast<std::uint16_t>(callback_port_)).connected());
    EXPECT_FALSE(service->has_pending_sign_in());
    EXPECT_EQ(service->exchange_code_for_session(code).error,
              std::string(NO_SIGN_IN_PENDING_ERROR));
    EXPECT_EQ(stub_.count("token:pkce"), 0);

    // A replaced attempt says nothing when its time is up; the one that replaced it lasts its
    // own ten minutes and then says so, once.
    ASSERT_TRUE(service->sign_in_with_google(callback, timed_out).success);
    steady_seconds_ += 5 * 60;
    ASSERT_TRUE(service->sign_in_with_google(callback, timed_out).success);
    steady_seconds_ += 5 * 60;
    EXPECT_TRUE(served());
    EXPECT_TRUE(service->has_pending_sign_in());
    steady_seconds_ += 5 * 60;
    EXPECT_TRUE(stopped());
    EXPECT_TRUE(poll_until([&] { return timeouts == 2; }, 10s));

    // A new press of the button starts a new attempt, with the server listening again.
    const AuthResult again = service->sign_in_with_google(callback, timed_out);
    ASSERT_TRUE(again.success);
    EXPECT_TRUE(service->callback_server().is_running());
    const AuthResult done =
        service->exchange_code_for_session(code_of(stub_.follow_authorize(*again.url)));
    EXPECT_TRUE(done.success) << done.error.value_or("");
}

TEST_F(AuthServiceTest, TokenSignInFromTheFragmentIsStoredAndRestored) {
    auto service = make_service();
    const AuthResult started = service->sign_in_with_google(
        [](const std::string&, const std::string&) { return AuthCallbackOutcome{}; });
    ASSERT_TRUE(started.success);
    const SupabaseStub::Tokens tokens = stub_.issue_session(alice_.id);

    // Tokens issued straight by the stub skip the code exchange, as when they arrive in a URL
    // fragment.
    const AuthResult result =
        service->handle_auth_callback(tokens.access_token, tokens.refresh_token);
    ASSERT_TRUE(result.success) << result.error.value_or("");
    EXPECT_EQ(result.user->id, alice_.id);
    EXPECT_TRUE(service->is_authenticated());
    EXPECT_FALSE(service->callback_server().is_running());
    EXPECT_TRUE(service->has_pending_sign_in());  // a token sign-in leaves the pair alone
    service.reset();
    EXPECT_TRUE(make_service()->is_authenticated());
}

TEST_F(AuthServiceTest, CallbackUrlTokensAreFoundInFragmentThenQuery) {
    const SupabaseStub::Tokens t = stub_.issue_session(alice_.id);
    auto encode = [](const std::string& token) {
        std::string out;
        // Only '.' is replaced, so the token's dot-separated parts are joined by %2E, which the
        // service must decode.
        for (char c : token) out += c == '.' ? std::string("%2E") : std::string(1, c);
        return out;
    };
    const std::string base = "http://localhost:8088/auth/callback";
    struct Case {
        std::string url;
        bool success;
    };
    // Expected results: plain fragment tokens succeed; encoded dots in the fragment succeed; query
    // tokens next to a fragment holding only an access token succeed; an empty refresh token in
    // both places fails; a code alone fails with the fixed message.
    const std::vector<Case> cases = {
        {base + "#access_token=" + t.access_token + "&refresh_token=" + t.refresh_token, true},
        {base + "#access_token=" + encode(t.access_token) + "&refresh_token=" + t.refresh_token,
         true},
        {base + "?access_token=" + t.access_token + "&refresh_token=" + t.refresh_token +
             "#access_token=" + t.access_token,
         true},
        {base + "?access_token=" + t.access_token + "&refresh_token=#refresh_token=", false},
        {base + "?code=abc", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // A fresh service for each URL, so an earlier success cannot make a later case look signed
        // in.
        auto service = make_service();
        const AuthResult result = service->handle_callback_url(c.url);
        EXPECT_EQ(result.success, c.success) << result.error.value_or("");
        if (!c.success) {
            EXPECT_EQ(result.error, "No tokens found in callback URL");
        }
    }
}

TEST_F(AuthServiceTest, UserRowAndAppActivity) {
    auto service = signed_in_service();
    service->update_app_activity(service->current_user(), APP_VERSION);
    // One activity update makes exactly one RPC, carrying the user's id as user_uuid and the app
    // version.
    ASSERT_EQ(stub_.rpc_calls().size(), 1u);
    EXPECT_EQ(stub_.rpc_calls()[0], (nlohmann::json{{"user_uuid", alice_.id},
                                                    {"app_version", std::string(APP_VERSION)}}));

    // Bob has no row yet: the check only reports it; nothing is inserted.
    const int lookups = stub_.count("select:users");
    const AuthResult bob = sign_in(*service, bob_.id);
    ASSERT_TRUE(bob.success) << bob.error.value_or("");
    EXPECT_EQ(bob.user->id, bob_.id);
    // Signing in bob_ makes exactly one more row lookup, and nothing more is expected of it.
    EXPECT_EQ(stub_.count("select:users"), lookups + 1);
}

TEST_F(AuthServiceTest, CurrentUserCheckWhileTheServiceIsDownKeepsTheUser) {
    auto service = signed_in_service();
    stub_.set_unavailable(true);
    // While the stub is down the check returns no user, yet the service stays signed in and finds
    // the user again once the stub is back.
    EXPECT_FALSE(service->get_current_user());
    EXPECT_TRUE(service->is_authenticated());
    stub_.set_unavailable(false);
    EXPECT_EQ(service->get_current_user()->email, alice_.email);
}

// Captures stderr across a full flow: sign-in, a refused repeat exchange, a renewal, an activity
// update and an offline sign-out. Afterwards neither a stub-issued secret nor the PKCE challenge
// may appear in it.
TEST_F(AuthServiceTest, NoSecretReachesTheLog) {
    StderrCapture capture(dir_ / "stderr.txt");
    std::string challenge;
    {
        auto service = make_service();
        stub_.set_next_sign_in(alice_.id);
        const AuthResult started = service->sign_in_with_google(
            [](const std::string&, const std::string&) { return AuthCallbackOutcome{}; });
        ASSERT_TRUE(started.success);
        // Cuts the 43-character challenge out of the URL; 15 is the length of "code_challenge=".
        challenge = started.url->substr(started.url->find("code_challenge=") + 15, 43);
        const std::string code = code_of(stub_.follow_authorize(*started.url));
        ASSERT_TRUE(service->exchange_code_for_session(code).success);
        service->exchange_code_for_session(code);  // refused: the error is logged nowhere
        now_ += 3600;
        ASSERT_TRUE(service->get_access_token());
        service->update_app_activity(service->current_user(), APP_VERSION);
        stub_.set_unavailable(true);
        service->sign_out();
        stub_.set_unavailable(false);
    }
    const std::string log = capture.text();
    // Finding this line proves the capture caught the log at all, so the absence of secrets below
    // means something.
    EXPECT_NE(log.find("Session and PKCE state cleared"), std::string::npos) << log;
    for (const std::string& secret : stub_.secrets()) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "secret in log";
    }
    EXPECT_EQ(log.find(challenge), std::string::npos);
}

// A fixed verifier must map to its known challenge. Generated pairs must be 43 base64url
// characters each, the challenge must match its verifier, and two generated verifiers must differ.
TEST(Pkce, PairShapeAndTheRfc7636Example) {
    EXPECT_EQ(pkce_challenge_for("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const auto [verifier, challenge] = AuthService::_generate_pkce_pair();
    const auto [other_verifier, other_challenge] = AuthService::_generate_pkce_pair();
    for (const std::string& text : {verifier, challenge}) {
        EXPECT_EQ(text.size(), 43u);
        EXPECT_EQ(text.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
    EXPECT_EQ(challenge, pkce_challenge_for(verifier));
    EXPECT_NE(verifier, other_verifier);
}

}  // namespace
}  // namespace wrenfold
