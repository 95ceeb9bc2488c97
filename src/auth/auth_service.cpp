#include "auth/auth_service.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>

#include "foundation/config.h"
#include "foundation/logger_service.h"

namespace wrenfold {
namespace {

const Logger& log() {
    static Logger& logger = get_logger("auth.auth_service");
    return logger;
}

void wipe(std::string& secret) {
    if (!secret.empty()) {
        OPENSSL_cleanse(secret.data(), secret.size());
    }
    secret.clear();
}

void wipe(std::optional<std::string>& secret) {
    if (secret) {
        wipe(*secret);
        secret.reset();
    }
}

// Runs `action` when the scope ends, a failure included: a call on the client may renew the
// session (spending the stored refresh token) and then fail, and the renewed session must be
// written back all the same.
template <typename Action>
class OnExit {
public:
    explicit OnExit(Action action) : action_(std::move(action)) {}
    ~OnExit() { action_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    Action action_;
};

}  // namespace

std::string pkce_challenge_for(std::string_view verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return encode_base64url_unpadded(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

AuthService::AuthService()
    : AuthService(std::string(SUPABASE_URL), std::string(SUPABASE_ANON_KEY)) {}

AuthService::AuthService(std::string supabase_url, std::string supabase_key,
                         AuthServiceOptions options)
    : supabase_url_(std::move(supabase_url)),
      supabase_key_(std::move(supabase_key)),
      options_(std::move(options)) {
    if (supabase_url_.empty() || supabase_key_.empty()) {
        throw std::invalid_argument(
            "SUPABASE_URL and SUPABASE_ANON_KEY must be configured in config");
    }
    supabase = std::make_unique<SupabaseClient>(supabase_url_, supabase_key_, options_.supabase);
    storage_ = std::make_unique<SecureFileStorage>(options_.session_file, options_.storage);
    session_manager = std::make_unique<SessionManager>(*storage_, *supabase);

    // No other thread can reach the service yet, so the restore runs without the lock. A
    // restore that had to renew the access token has spent the stored refresh token: the
    // renewed session is written back at once, or the next start could not sign in.
    _set_current_user(session_manager->restore_session());
    _persist_renewed_session();
    if (const std::optional<AuthUser> user = current_user()) {
        ensure_user_exists(*user);
    }
}

AuthService::~AuthService() {
    // The serving thread may still call back into the service (a sign-in attempt timing out):
    // stop and join it while every field is still there.
    _callback_server.reset();
}

void AuthService::_set_current_user(std::optional<AuthUser> user) {
    std::lock_guard user_lock(_user_lock);
    current_user_ = std::move(user);
}

std::optional<AuthUser> AuthService::current_user() const {
    std::lock_guard user_lock(_user_lock);
    return current_user_;
}

bool AuthService::has_pending_sign_in() {
    std::lock_guard lock(_session_lock);
    return _attempt_pending();
}

void AuthService::_clear_pkce_pair() {
    wipe(code_verifier);
    wipe(code_challenge);
}

void AuthService::_close_attempt() {
    _open_attempt.reset();
    _on_attempt_timed_out = nullptr;
}

void AuthService::_attempt_timed_out(std::uint64_t attempt) {
    SignInTimedOutCallback report;
    {
        std::lock_guard lock(_session_lock);
        if (_open_attempt != attempt) return;
        report = std::move(_on_attempt_timed_out);
        _close_attempt();
        _clear_pkce_pair();
    }
    log().info("The sign-in was not completed in time");
    if (report) report();
}

std::chrono::steady_clock::time_point AuthService::_now() const {
    const auto& clock = options_.callback_limits.clock;
    return clock ? clock() : std::chrono::steady_clock::now();
}

bool AuthService::_attempt_pending() {
    if (code_verifier && _now() >= _attempt_deadline) {
        _clear_pkce_pair();  // the server has stopped (or is about to) for the same reason
    }
    return code_verifier.has_value();
}

void AuthService::_persist_renewed_session() noexcept {
    try {
        auto [generation, session] = supabase->session_snapshot();
        if (generation == _saved_generation) {
            return;
        }
        _saved_generation = generation;
        if (session) {
            session_manager->save_session(session);
        }
    } catch (const std::exception& error) {
        log().error(std::string("Unexpected error saving session: ") + error.what());
    }
}

std::optional<AuthUser> AuthService::get_current_user() {
    try {
        log().debug("Checking for existing session...");
        std::optional<AuthUser> user;
        {
            std::lock_guard lock(_session_lock);
            const OnExit persist([this] { _persist_renewed_session(); });
            user = supabase->get_user();
            _set_current_user(user);
        }
        log().info("Session check result: " +
                   (user ? user->email.value_or("") : std::string("No session")));
        return user;
    } catch (const std::exception& error) {
        log().error(std::string("Session check failed: ") + error.what());
        return std::nullopt;
    }
}

AuthResult AuthService::sign_out() {
    // Signing out always ends the session on this machine: revoking it at the service is best
    // effort, since a user who cannot reach the service must still be able to sign out.
    bool stored_session_removed = true;
    std::string removal_error;
    {
        std::lock_guard lock(_session_lock);
        try {
            supabase->sign_out();
        } catch (const std::exception& error) {
            log().warning(std::string("Could not end the session at the service; signed out on "
                                      "this device only: ") +
                          error.what());
        }
        _saved_generation = supabase->session_snapshot().first;
        _set_current_user(std::nullopt);
        stored_session_removed = session_manager->clear_session();
        if (!stored_session_removed) removal_error = storage_->last_error();
        _clear_pkce_pair();
        _close_attempt();
    }
    log().info("Session and PKCE state cleared");
    AuthResult result;
    if (!stored_session_removed) {
        // The user is signed out all the same: the text says both.
        result.error =
            "Signed out on this computer, but the stored session file could not be "
            "deleted";
        if (!removal_error.empty()) *result.error += " (" + removal_error + ")";
        return result;
    }
    result.success = true;
    return result;
}

bool AuthService::is_authenticated() {
    std::lock_guard user_lock(_user_lock);
    return current_user_.has_value();
}

std::optional<std::string> AuthService::get_access_token() {
    try {
        std::lock_guard lock(_session_lock);
        const OnExit persist([this] { _persist_renewed_session(); });
        const std::optional<AuthSession> session = supabase->get_session();
        if (session && !session->access_token.empty()) {
            return session->access_token;
        }
        return std::nullopt;
    } catch (const std::exception& error) {
        log().error(std::string("Error getting access token: ") + error.what());
        return std::nullopt;
    }
}

void AuthService::ensure_user_exists(const AuthUser& user) {
    try {
        Json rows;
        {
            std::lock_guard lock(_session_lock);
            const OnExit persist([this] { _persist_renewed_session(); });
            rows = supabase->select_eq("users", "id", "id", user.id);
        }
        if (!rows.empty()) {
            log().debug("User confirmed in database: " + user.email.value_or(""));
        } else {
            log().warning("User not yet in database (trigger may be processing): " +
                          user.email.value_or(""));
        }
    } catch (const std::exception& error) {
        log().error(std::string("Failed to verify user exists: ") + error.what());
    }
}

void AuthService::update_app_activity(const std::optional<AuthUser>& user,
                                      std::string_view app_version) {
    if (!user) {
        return;
    }
    try {
        {
            std::lock_guard lock(_session_lock);
            const OnExit persist([this] { _persist_renewed_session(); });
            Json params = Json::object();
            params["user_uuid"] = user->id;
            params["app_version"] = std::string(app_version);
            supabase->rpc("update_user_app_activity", params);
        }
        log().info("Updated app activity for " + user->email.value_or("") + " - version " +
                   std::string(app_version));
    } catch (const std::exception& error) {
        log().error(std::string("Failed to update app activity: ") + error.what());
    }
}

OAuthCallbackServer& AuthService::callback_server() {
    std::lock_guard lock(_session_lock);
    if (!_callback_server) {
        log().info("Initializing OAuth callback server for login attempt");
        try {
            _callback_server = std::make_unique<OAuthCallbackServer>(
                options_.callback_host, std::nullopt, options_.callback_ports,
                options_.callback_limits);
        } catch (const std::runtime_error& error) {
            log().error(std::string("Failed to initialize OAuth callback server: ") + error.what());
            std::throw_with_nested(std::runtime_error(std::string(PORTS_IN_USE_ERROR)));
        }
    }
    return *_callback_server;
}

bool AuthService::start_callback_server(AuthCallback callback_func) {
    return callback_server().start(std::move(callback_func));
}

void AuthService::stop_callback_server() {
    OAuthCallbackServer* server = nullptr;
    {
        std::lock_guard lock(_session_lock);
        server = _callback_server.get();
    }
    // The server object is never dropped before the service, so the pointer stays good.
    if (server != nullptr && server->is_running()) {
        log().debug("Stopping OAuth callback server from auth service");
        server->stop();
    } else {
        log().debug("OAuth callback server already stopped or not running");
    }
}

std::pair<std::string, std::string> AuthService::_generate_pkce_pair() {
    std::array<unsigned char, 32> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        throw std::runtime_error("The system's secure random source failed");
    }
    std::string verifier = encode_base64url_unpadded(
        std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
    OPENSSL_cleanse(random.data(), random.size());
    std::string challenge = pkce_challenge_for(verifier);
    log().info("Generated PKCE pair for enhanced security");
    return {std::move(verifier), std::move(challenge)};
}

AuthResult AuthService::sign_in_with_google(AuthCallback callback_func,
                                            SignInTimedOutCallback on_timed_out) {
    AuthResult result;
    try {
        if (callback_func && !callback_server().is_running()) {
            if (!start_callback_server(callback_func)) {
                result.error = "Failed to start callback server";
                return result;
            }
        }
        auto [verifier, challenge] = _generate_pkce_pair();
        OAuthCallbackServer& server = callback_server();
        const std::string redirect_to = server.callback_url();
        std::string url_challenge;
        std::chrono::steady_clock::time_point deadline;
        std::uint64_t attempt = 0;
        {
            std::lock_guard lock(_session_lock);
            _clear_pkce_pair();
            code_verifier = std::move(verifier);
            code_challenge = std::move(challenge);
            url_challenge = *code_challenge;
            deadline = _attempt_deadline = _now() + options_.sign_in_timeout;
            attempt = _open_attempt.emplace(++_attempts_started);
            _on_attempt_timed_out = std::move(on_timed_out);
        }
        // An abandoned attempt must not leave a port open for the rest of the run. The server
        // may have stopped at the deadline of the attempt this one replaces just now: then it
        // is started again for this one.
        const auto expire = [this, attempt] { _attempt_timed_out(attempt); };
        if (!server.serve_until(deadline, expire) && callback_func) {
            if (!start_callback_server(callback_func) || !server.serve_until(deadline, expire)) {
                throw std::runtime_error("Failed to start callback server");
            }
        }
        result.url = supabase_url_ + "/auth/v1/authorize?provider=google&redirect_to=" +
                     percent_encode(redirect_to, "/") + "&code_challenge=" + url_challenge +
                     "&code_challenge_method=S256";
        result.success = true;
        return result;
    } catch (const std::exception& error) {
        std::lock_guard lock(_session_lock);
        _clear_pkce_pair();
        _close_attempt();
        result.error = error.what();
        return result;
    }
}

AuthResult AuthService::_finish_sign_in(std::string_view log_line, AuthUser user) {
    // Runs on the callback server's thread inside the request that carried the code or tokens:
    // the stop returns without waiting, and that request's reply is still delivered.
    log().debug(log_line);
    stop_callback_server();
    AuthResult result;
    result.success = true;
    result.user = std::move(user);
    return result;
}

AuthResult AuthService::exchange_code_for_session(const std::string& code) {
    AuthResult result;
    try {
        AuthUser user;
        {
            std::lock_guard lock(_session_lock);
            // A page anywhere can send the browser to the callback with a code. Only a sign-in
            // started here takes one, and only one: the first that works ends the attempt.
            if (!_attempt_pending()) {
                result.error = std::string(NO_SIGN_IN_PENDING_ERROR);
                return result;
            }
            log().info("Using PKCE code_verifier for secure token exchange");
            AuthResponse answer = supabase->exchange_code_for_session(code, code_verifier);
            // An answer without a session or a user has signed nobody in: treat it as the
            // failure it is and leave the signed-in user as it was.
            if (!answer.session || !answer.user) {
                throw std::runtime_error("The sign-in service answered without a session");
            }
            user = *answer.user;
            _set_current_user(user);
            _clear_pkce_pair();
            _close_attempt();
            session_manager->save_session(answer.session);
            _saved_generation = supabase->session_snapshot().first;
        }
        ensure_user_exists(user);
        return _finish_sign_in("Authentication successful, stopping callback server",
                               std::move(user));
    } catch (const std::exception& error) {
        // The attempt stays pending: the code may have been someone else's, and the user's own
        // is still to come.
        result.error = error.what();
        return result;
    }
}

AuthResult AuthService::handle_auth_callback(const std::string& access_token,
                                             const std::string& refresh_token) {
    AuthResult result;
    try {
        AuthUser user;
        {
            std::lock_guard lock(_session_lock);
            SupabaseSessionClient::Result answer =
                supabase->set_session(access_token, refresh_token);
            if (answer.status != SupabaseSessionClient::Status::OK) {
                throw std::runtime_error(answer.error);
            }
            if (!answer.user) {
                throw std::runtime_error("The sign-in service answered without a user");
            }
            user = *answer.user;
            _set_current_user(user);
            _close_attempt();
            // Stored like any other sign-in, so the next start restores it.
            _persist_renewed_session();
        }
        return _finish_sign_in(
            "Authentication successful (direct tokens), stopping callback server", std::move(user));
    } catch (const std::exception& error) {
        result.error = error.what();
        return result;
    }
}

}  // namespace wrenfold
