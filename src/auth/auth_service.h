#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/access_token_provider.h"
#include "auth/oauth_server.h"
#include "auth/supabase_client.h"
#include "storage/secure_storage.h"
#include "storage/user_storage.h"

namespace wrenfold {

// The outcome of a sign-in or sign-out operation; the main window reads `success` first, then
// `url` (a started sign-in), `user` (a completed one) or `error`.
struct AuthResult {
    bool success = false;
    std::optional<std::string> url;
    std::optional<AuthUser> user;
    std::optional<std::string> error;
};

// Seams for tests; a default-constructed value means the real thing everywhere.
struct AuthServiceOptions {
    SupabaseClientOptions supabase;
    // The encrypted session file; none: the default ("wrenfold_auth_token" in the config folder).
    std::optional<std::filesystem::path> session_file;
    SecureStorageOptions storage;
    // Where the callback server listens, and the ports it picks from on the first attempt.
    std::string callback_host = "localhost";
    std::vector<int> callback_ports = PREFERRED_PORTS;
    // Its limits; their clock also measures the sign-in timeout below.
    CallbackServerLimits callback_limits;
    // How long a sign-in attempt waits for the browser: then its PKCE pair is dropped and the
    // callback server stops.
    std::chrono::milliseconds sign_in_timeout = std::chrono::minutes(10);
};

// The answer to a code that arrives while no sign-in started here is pending.
inline constexpr std::string_view NO_SIGN_IN_PENDING_ERROR =
    "No sign-in was started in Wrenfold, or it has already ended";

// Run once when a sign-in attempt ends unfinished because its time ran out (on the callback
// server's thread); never for an attempt that completed, was replaced or was signed out.
using SignInTimedOutCallback = std::function<void()>;

inline constexpr std::string_view PORTS_IN_USE_ERROR =
    "Unable to start authentication server. All preferred ports are in use. Please close "
    "applications using ports 8088, 7070, 5555, or 9090.";

// The one point of contact with the hosted Supabase project for everything about the signed-in
// user: restores the stored session at start, signs in with Google (PKCE, through the loopback
// callback server), hands out access tokens, reports the app activity and signs out.
//
// Two locks keep its state consistent between the GUI thread, the callback server's thread and
// the transcription workers: `_session_lock` is held for each call on the Supabase client
// together with the field changes that belong to it (never while the callback server starts or
// stops); the short `_user_lock` guards `current_user` alone, so is_authenticated() never waits
// for a request. Order: `_session_lock`, then `_user_lock`.
class AuthService final : public AccessTokenProvider {
public:
    // The compiled-in project (SUPABASE_URL, SUPABASE_ANON_KEY).
    AuthService();
    // Throws std::invalid_argument "SUPABASE_URL and SUPABASE_ANON_KEY must be configured in
    // config" when either is empty; a session store that cannot be made throws as well.
    AuthService(std::string supabase_url, std::string supabase_key,
                AuthServiceOptions options = {});
    ~AuthService() override;
    AuthService(const AuthService&) = delete;
    AuthService& operator=(const AuthService&) = delete;

    std::optional<AuthUser> get_current_user();
    AuthResult sign_out();
    bool is_authenticated() override;
    std::optional<std::string> get_access_token() override;
    void ensure_user_exists(const AuthUser& user);
    void update_app_activity(const std::optional<AuthUser>& user, std::string_view app_version);

    // Starts a sign-in attempt: starts the callback server with `callback_func` (when given
    // and the server is not running), makes a new PKCE pair and answers the authorize URL. The
    // attempt replaces one still pending and lasts `sign_in_timeout`, after which the server
    // stops and `on_timed_out` runs.
    AuthResult sign_in_with_google(AuthCallback callback_func = nullptr,
                                   SignInTimedOutCallback on_timed_out = nullptr);
    // Exchanges the code with the pending verifier; on success stores the session, checks the
    // user's row, ends the attempt and stops the callback server. A code is only taken while an
    // attempt is pending (else NO_SIGN_IN_PENDING_ERROR, no request), and one that fails leaves
    // the attempt pending. Runs on the callback server's thread.
    AuthResult exchange_code_for_session(const std::string& code);
    // Signs in with a token pair that the callback page found in the URL fragment.
    AuthResult handle_auth_callback(const std::string& access_token,
                                    const std::string& refresh_token);
    // Reads the token pair out of a callback URL (fragment first, then query).
    AuthResult handle_callback_url(const std::string& callback_url);

    // Made on first use; its port is chosen then and kept for the life of the service. Throws
    // std::runtime_error with PORTS_IN_USE_ERROR when no preferred port is free.
    OAuthCallbackServer& callback_server();
    bool start_callback_server(AuthCallback callback_func);
    void stop_callback_server();

    // 32 random bytes as unpadded base64url (the verifier, 43 characters), and the unpadded
    // base64url SHA-256 of it (the challenge).
    static std::pair<std::string, std::string> _generate_pkce_pair();

    const std::string& supabase_url() const { return supabase_url_; }
    // The signed-in user, read under the short lock (no request).
    std::optional<AuthUser> current_user() const;
    // Whether a sign-in attempt is pending (a PKCE pair is held and its time has not run out).
    bool has_pending_sign_in();

private:
    void _set_current_user(std::optional<AuthUser> user);
    void _clear_pkce_pair();
    // Whether an attempt is pending; drops one whose time has run out. Call with the lock held.
    bool _attempt_pending();
    // The attempt ended without being reported (completed, replaced, signed out). Lock held.
    void _close_attempt();
    // The callback server stopped at the deadline of `attempt`: reports it if it is still open.
    void _attempt_timed_out(std::uint64_t attempt);
    std::chrono::steady_clock::time_point _now() const;
    // The common end of a completed sign-in: stops the callback server, answers with the user.
    AuthResult _finish_sign_in(std::string_view log_line, AuthUser user);
    // Writes the client's session to the session file when it changed since the last write
    // (a renewal rotates the refresh token). Called with `_session_lock` held, also on the way
    // out of a call that failed after renewing.
    void _persist_renewed_session() noexcept;

    const std::string supabase_url_;
    const std::string supabase_key_;
    AuthServiceOptions options_;
    std::unique_ptr<SupabaseClient> supabase;
    std::unique_ptr<SecureFileStorage> storage_;
    std::unique_ptr<SessionManager> session_manager;

    mutable std::mutex _session_lock;
    mutable std::mutex _user_lock;
    std::unique_ptr<OAuthCallbackServer> _callback_server;
    std::optional<AuthUser> current_user_;
    std::optional<std::string> code_verifier;
    std::optional<std::string> code_challenge;
    std::chrono::steady_clock::time_point _attempt_deadline;  // while the pair is set
    // The latest attempt, while it is neither completed, replaced, signed out nor reported as
    // timed out, and whom to tell when its time runs out.
    std::uint64_t _attempts_started = 0;
    std::optional<std::uint64_t> _open_attempt;
    SignInTimedOutCallback _on_attempt_timed_out;
    std::uint64_t _saved_generation = 0;
};

// The S256 challenge of a verifier: unpadded base64url of its SHA-256.
std::string pkce_challenge_for(std::string_view verifier);

}  // namespace wrenfold
