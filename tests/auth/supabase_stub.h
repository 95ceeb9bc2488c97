#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace wrenfold::testing {

// A user of the stand-in project.
struct StubUser {
    std::string id;  // a UUID
    std::string email;
    // The identity provider's name; none: the profile carries no name at all.
    std::optional<std::string> full_name;
};

struct SupabaseStubOptions {
    std::function<std::int64_t()> clock;  // Unix seconds; empty: the system clock
    int port = 0;                         // on 127.0.0.1; 0: any free port
    std::string anon_key;                 // empty: a random one
};

// A loopback stand-in of the hosted Supabase project (Auth and the Data API), as strict as the
// real one where the client could get it wrong:
// - every route but /auth/v1/authorize needs the `apikey` header (401 otherwise);
// - PKCE codes are single-use, expire after 300 s and are checked as
//   base64url(SHA-256(verifier)) == challenge (400 bad_code_verifier otherwise);
// - access tokens are HS256 JWTs with exp, iat, sub and session_id, signed by the stand-in;
// - refresh tokens rotate: a used one is refused with 400 refresh_token_already_used and its
//   session is revoked, as the service does outside its reuse interval;
// - /user and /logout need a valid, unexpired bearer of a live session; REST select and rpc
//   need a valid, unexpired user JWT (an anon key as bearer is refused);
// - error bodies in the shape the request asked for (X-Supabase-Api-Version or legacy).
// Time is the injected clock (Unix seconds), so tests move it instead of waiting.
class SupabaseStub {
public:
    explicit SupabaseStub(std::function<std::int64_t()> clock = {});
    explicit SupabaseStub(SupabaseStubOptions options);
    ~SupabaseStub();
    SupabaseStub(const SupabaseStub&) = delete;
    SupabaseStub& operator=(const SupabaseStub&) = delete;

    // "http://127.0.0.1:<port>", the project URL to give the client.
    const std::string& url() const { return url_; }
    const std::string& anon_key() const { return anon_key_; }

    // A user of the project; `with_row` puts them in the public table "users" as well.
    void add_user(const StubUser& user, bool with_row = true);
    // The user that the next browser visit of /authorize signs in (default: the first added).
    void set_next_sign_in(const std::string& user_id);
    void set_access_token_lifetime(std::int64_t seconds);
    // Every route answers 503 while set.
    void set_unavailable(bool unavailable);
    // The next successful code exchange answers this body instead of the session.
    void set_exchange_answer_override(std::optional<nlohmann::json> body);
    // What sits between the client and the service can answer in its place: the route
    // ("token:refresh_token", "user", ...) answers this reply, untouched by the service, until
    // it is cleared. Requests are still counted.
    struct CannedReply {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
    };
    void set_canned_reply(const std::string& route, std::optional<CannedReply> reply);
    // Renewals answer the new tokens without the user object, so the client has to look the
    // user up itself.
    void set_refresh_answers_without_user(bool without);

    // What the service does for a browser at the authorize URL: the redirect target with the
    // code (PKCE) or the tokens in the fragment (no challenge). Throws when it refuses.
    std::string follow_authorize(const std::string& authorize_url);
    // A PKCE code for that challenge (S256) and user, as /authorize would make it.
    std::string issue_code(const std::string& code_challenge, const std::string& user_id);
    struct Tokens {
        std::string access_token;
        std::string refresh_token;
        std::int64_t expires_at = 0;
    };
    // A new session of the user, as a sign-in makes it.
    Tokens issue_session(const std::string& user_id);

    // Requests of the route ("token:pkce", ...) wait on arrival until release(); arrived()
    // counts those that reached the wait.
    void hold(const std::string& route);
    void release(const std::string& route);
    int arrived(const std::string& route) const;

    // Requests received per route: "authorize", "token:pkce", "token:refresh_token", "user",
    // "logout", "select:users", "rpc:update_user_app_activity".
    int count(const std::string& route) const;
    // Bodies of the rpc calls received, in order.
    std::vector<nlohmann::json> rpc_calls() const;
    // Whether the service would still take this refresh token.
    bool refresh_token_usable(const std::string& refresh_token) const;
    // Empty when `access_token` is a valid, unexpired access token of a live session of this
    // project (what another service of the project would accept as a bearer); else the reason.
    std::string access_token_problem(const std::string& access_token);
    // Every token, code and refresh token handed out so far (for "never logged" checks).
    std::vector<std::string> secrets() const;

private:
    struct Session {
        std::string user_id;
        bool revoked = false;
    };
    struct RefreshToken {
        std::string session_id;
        bool used = false;
    };
    struct FlowState {
        std::string challenge;
        std::string method;
        std::string user_id;
        std::int64_t created_at = 0;
    };
    struct BearerCheck {
        int status = 0;  // 0: valid
        std::string code;
        std::string message;
        std::string user_id;
        std::string session_id;
    };

    void _routes();
    void _wait_if_held(const std::string& route);
    bool _canned(const std::string& route, httplib::Response& res);
    bool _gate(const httplib::Request& req, httplib::Response& res, bool needs_apikey);
    void _auth_error(const httplib::Request& req, httplib::Response& res, int status,
                     const std::string& code, const std::string& message);
    void _rest_error(httplib::Response& res, int status, const std::string& code,
                     const std::string& message);
    BearerCheck _check_bearer(const httplib::Request& req, bool need_live_session);
    BearerCheck _check_token(const std::string& authorization, bool need_live_session);
    nlohmann::json _user_json(const std::string& user_id) const;
    nlohmann::json _new_session_json(const std::string& user_id, const std::string& session_id);
    std::string _make_jwt(const std::string& user_id, const std::string& session_id,
                          std::int64_t expires_at) const;
    std::string _authorize_redirect(const std::string& provider, const std::string& redirect_to,
                                    const std::string& challenge, const std::string& method,
                                    std::string& error);
    std::int64_t _now() const;

    std::function<std::int64_t()> clock_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::string url_;
    std::string anon_key_;
    std::string jwt_secret_;

    mutable std::mutex mutex_;
    std::map<std::string, StubUser> users_;
    std::set<std::string> rows_;
    std::string next_user_;
    std::map<std::string, Session> sessions_;
    std::map<std::string, RefreshToken> refresh_tokens_;
    std::map<std::string, FlowState> flows_;
    std::map<std::string, int> counts_;
    std::vector<nlohmann::json> rpc_calls_;
    std::vector<std::string> secrets_;
    std::int64_t lifetime_ = 3600;
    bool unavailable_ = false;
    std::optional<nlohmann::json> exchange_override_;
    std::map<std::string, CannedReply> canned_;
    bool refresh_without_user_ = false;

    mutable std::mutex hold_mutex_;  // apart from mutex_: a held request must not block others
    std::condition_variable hold_cv_;
    std::set<std::string> held_;
    std::map<std::string, int> arrived_;
};

}  // namespace wrenfold::testing
