/*
 * Tests SupabaseClient against the in-process SupabaseStub, with every client built by the fixture
 * sharing one test-controlled clock with the stub, so moving `now_` makes tokens expire for both
 * sides at once. The tests check how errors are classed (refused, unreachable, no session) and
 * worded, how long server messages are cut, how set_session checks fresh tokens or renews expired
 * ones and when a failed renewal ends the session, and the pure JWT, percent and base64url
 * helpers.
 */
#include "auth/supabase_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "supabase_stub.h"

using namespace std::chrono_literals;

namespace wrenfold {
namespace {

using testing::StubUser;
using testing::SupabaseStub;

class SupabaseClientTest : public ::testing::Test {
protected:
    void SetUp() override { stub_.add_user(alice_); }

    // An empty url or key falls back to the stub's own, so a test only passes what it wants to
    // break.
    SupabaseClient client(const std::string& url = {}, const std::string& key = {}) {
        SupabaseClientOptions options;
        options.clock = [this] { return now_.load(); };
        options.timeouts = {2s, 5s};
        return SupabaseClient(url.empty() ? stub_.url() : url, key.empty() ? stub_.anon_key() : key,
                              options);
    }

    // Read through the clock lambdas of both client and stub; a test that assigns it moves time
    // for both.
    std::atomic<std::int64_t> now_{1'800'000'000};
    // Declared after `now_` so that `now_` is already built when the stub's clock lambda can first
    // read it.
    SupabaseStub stub_{[this] { return now_.load(); }};
    StubUser alice_{"6f1c2a9e-3b7d-4c1e-9a55-0d2b7e8f4a10", "alice@example.com", "Alice Example"};
};

// Binding to port 0 lets the system pick a free loopback port; getsockname reads it back, and
// closing the socket leaves nothing listening there, so a connection to it is refused.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST_F(SupabaseClientTest, ErrorsSayWhetherTheServiceRefusedOrCouldNotBeReached) {
    struct Case {
        const char* name;
        std::string url;
        std::string key;
        bool unavailable;
        SupabaseError::Kind kind;
        std::string text;
    };
    // An empty url or key means the stub's own. The unavailable case gets an HTTP 503 from the
    // stub and is still classed UNREACHABLE, like the port where nothing listens, while the 401
    // and 404 answers are REFUSED.
    const std::vector<Case> cases = {
        {"unknown code", "", "", false, SupabaseError::Kind::REFUSED,
         "Supabase Auth refused the request (HTTP 404 Not Found, flow_state_not_found): invalid "
         "flow state, no valid flow state found"},
        {"wrong key", "", "not-the-key", false, SupabaseError::Kind::REFUSED,
         "Supabase Auth refused the request (HTTP 401 Unauthorized): Invalid API key"},
        {"gateway down", "", "", true, SupabaseError::Kind::UNREACHABLE,
         "Could not reach Supabase Auth (HTTP 503 Service Unavailable): upstream unavailable"},
        {"nothing listening", "http://127.0.0.1:" + std::to_string(closed_port()), "", false,
         SupabaseError::Kind::UNREACHABLE, "Could not reach Supabase Auth: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set on every case so an earlier case's outage cannot carry over.
        stub_.set_unavailable(c.unavailable);
        SupabaseClient supabase = client(c.url, c.key);
        try {
            supabase.exchange_code_for_session("5d6a7c1e-0000-4000-a000-000000000000", "verifier");
            ADD_FAILURE() << "no error";
        } catch (const SupabaseError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_TRUE(std::string(error.what()).starts_with(c.text)) << error.what();
            // The message must never echo the PKCE verifier sent with the request.
            EXPECT_EQ(std::string(error.what()).find("verifier"), std::string::npos);
        }
    }
}

TEST_F(SupabaseClientTest, ALongServerMessageIsCutBetweenCharacters) {
    // 298 bytes, then three-byte characters: a cut at 300 bytes would split the first one.
    std::string message(298, 'x');
    // Total 298 + 30 = 328 bytes; the first three-byte character spans bytes 298 to 300, so the
    // expected text keeps only the 298 ASCII bytes before the ellipsis.
    for (int i = 0; i < 10; ++i) message += "\xE2\x82\xAC";
    stub_.set_canned_reply(
        "token:pkce", SupabaseStub::CannedReply{
                          400, Json{{"code", "validation_failed"}, {"message", message}}.dump()});
    try {
        client().exchange_code_for_session("code", "verifier");
        ADD_FAILURE() << "no error";
    } catch (const SupabaseError& error) {
        const std::string text = error.what();
        EXPECT_TRUE(text.ends_with(": " + std::string(298, 'x') + "...")) << text;
        EXPECT_NO_THROW(to_json_text(Json(text), JsonLayout::COMPACT));  // valid UTF-8
    }
}

TEST_F(SupabaseClientTest, SetSessionChecksFreshTokensAndRenewsExpiredOnes) {
    const SupabaseStub::Tokens tokens = stub_.issue_session(alice_.id);
    SupabaseClient fresh = client();
    const auto result = fresh.set_session(tokens.access_token, tokens.refresh_token);
    ASSERT_EQ(result.status, SupabaseSessionClient::Status::OK) << result.error;
    EXPECT_EQ(result.user->id, alice_.id);
    // A fresh pair costs one user lookup and no refresh grant.
    EXPECT_EQ(stub_.count("user"), 1);
    EXPECT_EQ(stub_.count("token:refresh_token"), 0);
    EXPECT_EQ(fresh.session_snapshot().second->expires_at, tokens.expires_at);

    // At exactly expires_at the access token counts as expired, so set_session renews it, which
    // spends the old refresh token at the stub.
    now_ = tokens.expires_at;
    SupabaseClient renewing = client();
    const auto renewed = renewing.set_session(tokens.access_token, tokens.refresh_token);
    ASSERT_EQ(renewed.status, SupabaseSessionClient::Status::OK) << renewed.error;
    EXPECT_EQ(stub_.count("token:refresh_token"), 1);
    EXPECT_NE(renewing.session_snapshot().second->refresh_token, tokens.refresh_token);
    EXPECT_FALSE(stub_.refresh_token_usable(tokens.refresh_token));

    // The first client still holds the spent refresh token: its renewal is refused and ends
    // its session, while a gateway failure or a proxy's page would have kept it.
    stub_.set_unavailable(true);
    // A 503 outage throws but keeps the stored session.
    EXPECT_THROW(fresh.get_session(), SupabaseError);
    EXPECT_TRUE(fresh.session_snapshot().second);
    stub_.set_unavailable(false);
    stub_.set_canned_reply("token:refresh_token",
                           SupabaseStub::CannedReply{403, "<html>Denied</html>", "text/html"});
    // A non-JSON 403 page is not taken as a refusal either, so the session stays.
    EXPECT_THROW(fresh.get_session(), SupabaseError);
    EXPECT_TRUE(fresh.session_snapshot().second);
    stub_.set_canned_reply("token:refresh_token", std::nullopt);
    try {
        fresh.get_session();
        ADD_FAILURE() << "renewed with a spent token";
    } catch (const SupabaseError& error) {
        // Only the service's own refusal, surfaced through code(), clears the session below.
        EXPECT_EQ(error.code(), "refresh_token_already_used");
    }
    EXPECT_FALSE(fresh.session_snapshot().second);
}

TEST_F(SupabaseClientTest, SetSessionRefusesWhatIsNotATokenPair) {
    SupabaseClient supabase = client();
    // No dots, empty access, empty refresh, and a payload that is not base64url: each is refused
    // without a request, as the zero counts below show.
    for (const auto& [access, refresh] : std::vector<std::pair<std::string, std::string>>{
             {"not-a-jwt", "r"}, {"", "r"}, {"a.b.c", ""}, {"a.%%%.c", "r"}}) {
        const auto result = supabase.set_session(access, refresh);
        EXPECT_EQ(result.status, SupabaseSessionClient::Status::REFUSED) << access;
        EXPECT_FALSE(result.user);
    }
    EXPECT_EQ(stub_.count("user") + stub_.count("token:refresh_token"), 0);
}

TEST_F(SupabaseClientTest, DataCallsNeedASession) {
    SupabaseClient supabase = client();
    try {
        // Throws NO_SESSION before any request is made.
        supabase.select_eq("users", "id", "id", alice_.id);
        ADD_FAILURE() << "selected without a session";
    } catch (const SupabaseError& error) {
        EXPECT_EQ(error.kind(), SupabaseError::Kind::NO_SESSION);
    }
    EXPECT_EQ(stub_.count("select:users"), 0);

    const SupabaseStub::Tokens tokens = stub_.issue_session(alice_.id);
    ASSERT_EQ(supabase.set_session(tokens.access_token, tokens.refresh_token).status,
              SupabaseSessionClient::Status::OK);
    EXPECT_EQ(supabase.select_eq("users", "id", "id", alice_.id),
              Json::array({Json{{"id", alice_.id}}}));
    // An rpc whose function returns nothing comes back as JSON null.
    EXPECT_TRUE(
        supabase
            .rpc("update_user_app_activity", Json{{"user_uuid", alice_.id}, {"app_version", "1.0"}})
            .is_null());
    try {
        // The stub rejects unknown parameter names with PGRST202, and the text names the database
        // rather than Auth.
        supabase.rpc("update_user_app_activity", Json{{"uuid", alice_.id}});
        ADD_FAILURE() << "wrong parameter names accepted";
    } catch (const SupabaseError& error) {
        EXPECT_EQ(error.code(), "PGRST202");
        EXPECT_TRUE(std::string(error.what()).starts_with("the Supabase database refused"))
            << error.what();
    }
}

TEST(SupabaseEncoding, JwtExpiryAndUrlPieces) {
    // A JWT must have exactly three dot-separated parts; a payload without `exp` gives nullopt
    // rather than an error.
    EXPECT_THROW(jwt_expiry("only.two"), SupabaseError);
    EXPECT_THROW(jwt_expiry("a.b.c.d"), SupabaseError);
    const std::string payload = encode_base64url_unpadded(R"({"exp":1700000000,"sub":"x"})");
    EXPECT_EQ(jwt_expiry("h." + payload + ".s"), 1700000000);
    EXPECT_EQ(jwt_expiry("h." + encode_base64url_unpadded(R"({"sub":"x"})") + ".s"), std::nullopt);
    // The second argument lists characters left unescaped: '/' stays here but becomes %2F by
    // default, and non-ASCII is escaped byte by byte.
    EXPECT_EQ(percent_encode("http://localhost:8088/auth/callback", "/"),
              "http%3A//localhost%3A8088/auth/callback");
    EXPECT_EQ(percent_encode("a b/é"), "a%20b%2F%C3%A9");
    // Lengths 0 to 6 cover every remainder modulo 3 of unpadded base64url, and the 0xff byte
    // checks high bytes survive the round trip.
    for (const std::string bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar\xff"}) {
        EXPECT_EQ(decode_base64url_unpadded(encode_base64url_unpadded(bytes)), bytes);
    }
}

}  // namespace
}  // namespace wrenfold
