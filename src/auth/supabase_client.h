#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/json_text.h"
#include "net/http_client.h"
#include "storage/user_storage.h"

namespace wrenfold {

// A failed call on the Supabase client. The text says whether the service refused the request
// or could not be reached, and carries the service's own message; never a token or a code.
class SupabaseError : public std::runtime_error {
public:
    enum class Kind {
        REFUSED,      // the service answered 4xx
        UNREACHABLE,  // no connection, time-out, 5xx, or no usable answer
        NO_SESSION,   // the call needs a signed-in session and the client holds none
        INVALID,      // a token that is not a JWT, an answer that is not what the API promises
    };
    SupabaseError(Kind kind, const std::string& message, long status = 0, std::string code = {})
        : std::runtime_error(message), kind_(kind), status_(status), code_(std::move(code)) {}

    Kind kind() const noexcept { return kind_; }
    long status() const noexcept { return status_; }
    // The service's error code ("refresh_token_already_used", "PGRST303"), when it sent one.
    const std::string& code() const noexcept { return code_; }

private:
    Kind kind_;
    long status_;
    std::string code_;
};

struct SupabaseClientOptions {
    HttpTimeouts timeouts{std::chrono::seconds(10), std::chrono::seconds(30)};
    // Wall clock in Unix seconds; none: the system clock. Expiry is judged on it.
    std::function<std::int64_t()> clock;
    // An access token that expires within this many seconds is renewed before use.
    std::int64_t expiry_margin_seconds = 10;
};

// What a code exchange answers.
struct AuthResponse {
    std::optional<AuthSession> session;
    std::optional<AuthUser> user;
};

// The client's own Supabase client over the one HTTP client: exactly the Auth (GoTrue) and Data
// API (PostgREST) calls the sign-in needs. It keeps the session in memory only (SessionManager
// keeps the stored copy) and renews it on demand, one renewal at a time: the service rotates
// refresh tokens, so two concurrent renewals with the same token would end the session.
// Every request carries the anon key as `apikey`; user calls carry the access token as bearer.
// Thread-safe. Calls block for their requests.
class SupabaseClient final : public SupabaseSessionClient {
public:
    // `supabase_url` is the project's base URL, without a trailing "/".
    SupabaseClient(std::string supabase_url, std::string supabase_key,
                   SupabaseClientOptions options = {});

    // POST /auth/v1/token?grant_type=pkce. On success the answer's session becomes the
    // client's session (when it has tokens and a user). Throws SupabaseError.
    AuthResponse exchange_code_for_session(const std::string& auth_code,
                                           const std::optional<std::string>& code_verifier);

    // Makes the pair the current session: renewed with the refresh token when the access token
    // (its `exp`, read without checking the signature) has run out, else checked with
    // GET /auth/v1/user. A renewal is held even when the user lookup after it fails (the given
    // refresh token is spent). REFUSED only for the service's own refusal (or no token pair).
    // Never throws.
    Result set_session(const std::string& access_token, const std::string& refresh_token) override;

    // The current session, renewed first when it expires within the margin; none without one.
    // Only the service's own refusal of a renewal (a 400 with one of its codes for a dead
    // refresh token or session) ends the session. Throws SupabaseError.
    std::optional<AuthSession> get_session();
    // Renews the current session now. Throws SupabaseError (NO_SESSION without one).
    AuthSession refresh_session();
    // GET /auth/v1/user with the current (renewed when due) session; none without a session.
    // Throws SupabaseError.
    std::optional<AuthUser> get_user();
    // POST /auth/v1/logout?scope=global, then drops the session whatever the answer. Throws
    // SupabaseError (after dropping it) when the service could not confirm the revocation; an
    // answer that the token is no longer valid counts as done.
    void sign_out();

    // GET /rest/v1/<table>?select=<columns>&<column>=eq.<value> with the user's bearer: the
    // rows, a JSON array. Throws SupabaseError (NO_SESSION without a session).
    Json select_eq(std::string_view table, std::string_view columns, std::string_view column,
                   std::string_view value);
    // POST /rest/v1/rpc/<function> with the parameters as the JSON body and the user's bearer;
    // the function's result (null when it returns nothing). Throws SupabaseError.
    Json rpc(std::string_view function, const Json& params);

    // The session held now, without any request, and a counter that changes with every change
    // of it (sign-in, renewal, sign-out), read together.
    std::pair<std::uint64_t, std::optional<AuthSession>> session_snapshot() const;

private:
    struct Reply {
        long status = 0;
        Json body;
    };
    Reply _auth_request(const std::string& method, const std::string& path_and_query,
                        const std::optional<std::string>& bearer, const Json* body);
    Reply _rest_request(const std::string& method, const std::string& path_and_query,
                        const std::string& bearer, const Json* body);
    Reply _send(HttpRequest request, std::string_view service);
    enum class RefreshMode {
        IF_DUE,       // skip when another caller renewed the session meanwhile
        NOW,          // renew the current session whatever its expiry
        GIVEN_TOKEN,  // renew the given token; the current session is neither used nor changed
    };
    AuthSession _refresh_with(const std::string& refresh_token, std::uint64_t generation,
                              RefreshMode mode);
    AuthUser _fetch_user(const std::string& access_token);
    std::string _user_bearer();
    void _replace_session(std::optional<AuthSession> session);
    std::int64_t _now() const;

    const std::string base_url_;
    const std::string api_key_;
    SupabaseClientOptions options_;
    HttpClient http_;

    mutable std::mutex state_mutex_;  // guards session_ and generation_; never held over a request
    std::optional<AuthSession> session_;
    std::uint64_t generation_ = 0;
    std::mutex refresh_mutex_;  // one renewal at a time
};

// The `exp` claim of a JWT, read without checking its signature (for timing only); none when
// the token has no `exp`. Throws SupabaseError (INVALID) when it is not a JWT.
std::optional<std::int64_t> jwt_expiry(std::string_view token);

// Unpadded base64url (RFC 4648 section 5).
std::string encode_base64url_unpadded(std::string_view bytes);
// Accepts padded and unpadded input; none when it is not base64url.
std::optional<std::string> decode_base64url_unpadded(std::string_view text);
// Percent-encodes every byte but the unreserved characters and those in `keep`; hex digits in
// upper case ("http%3A//localhost%3A8088/auth/callback" with keep "/").
std::string percent_encode(std::string_view text, std::string_view keep = {});

}  // namespace wrenfold
