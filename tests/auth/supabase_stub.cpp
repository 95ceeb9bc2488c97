/*
 * Runs an in-process HTTP server on the loopback interface that imitates the Supabase auth and
 * PostgREST endpoints, so tests can drive sign-in, token exchange, refresh, logout and row reads
 * against it. The constructor registers every route, binds a port and starts a listener thread,
 * and the destructor stops and joins it. Route handlers and the test-facing setters share users,
 * sessions, refresh tokens, authorization flows, counters and fault switches under one mutex. A
 * second mutex and condition variable let a test park requests on chosen routes and release them
 * later. Access tokens are HS256 JWTs signed with a per-instance random secret, so only this
 * instance's tokens verify.
 */
#include "supabase_stub.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <chrono>
#include <random>
#include <regex>
#include <stdexcept>

namespace wrenfold::testing {
namespace {

using nlohmann::json;

// Encodes bytes as unpadded base64url by moving 6 bits at a time out of a bit buffer; leftover
// bits are shifted up to fill a final character, so 1 input byte yields 2 characters, 2 bytes
// yield 3 and 3 bytes yield 4.
std::string b64url(std::string_view bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += ALPHABET[(buffer >> bits) & 63];
        }
    }
    if (bits > 0) out += ALPHABET[(buffer << (6 - bits)) & 63];
    return out;
}

// Inverts b64url: each character adds 6 bits and a byte is emitted whenever 8 are buffered, so 4
// characters give 3 bytes and trailing bits short of a byte are dropped; any character outside the
// alphabet, including '=' padding, yields nullopt.
std::optional<std::string> b64url_decode(std::string_view text) {
    static const std::string ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const size_t value = ALPHABET.find(c);
        if (value == std::string::npos) return std::nullopt;
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    return out;
}

// Returns the raw 32-byte SHA-256 digest as a binary string, not hex; callers base64url-encode it
// where text is needed.
std::string sha256(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

// Returns the raw HMAC-SHA256 of data under key, sized by the length OpenSSL reports (32 bytes for
// SHA-256).
std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
    return std::string(reinterpret_cast<char*>(out), length);
}

// Draws each character uniformly from alphabet using a per-thread engine seeded once; alphabet
// must be non-empty, since its size minus one is the distribution's upper bound.
std::string random_text(size_t length, std::string_view alphabet) {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (size_t i = 0; i < length; ++i) out += alphabet[pick(engine)];
    return out;
}

// Builds a UUID-shaped string from 32 random hex digits, overwriting the digits at positions 12
// and 16 with '4' and 'a' so the 8-4-4-4-12 layout carries the version-4 and variant markers.
std::string random_uuid() {
    const std::string hex = random_text(32, "0123456789abcdef");
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-4" + hex.substr(13, 3) + "-a" +
           hex.substr(17, 3) + "-" + hex.substr(20, 12);
}

// Lowercases byte by byte through unsigned char, so bytes above 127 never reach tolower as
// negative values.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Matches the Content-Type prefix case-insensitively, so parameters such as a charset suffix still
// count as JSON.
bool is_json_request(const httplib::Request& req) {
    return lower(req.get_header_value("Content-Type")).starts_with("application/json");
}

}  // namespace

// Delegates with port 0, meaning any free port, and an empty anon key, meaning a random one is
// generated.
SupabaseStub::SupabaseStub(std::function<std::int64_t()> clock)
    : SupabaseStub(SupabaseStubOptions{std::move(clock), 0, {}}) {}

SupabaseStub::SupabaseStub(SupabaseStubOptions options)
    : clock_(std::move(options.clock)), server_(std::make_unique<httplib::Server>()) {
    // A random anon key is chosen when none is given; the gateway compares every apikey against
    // this value.
    anon_key_ = options.anon_key.empty()
                    ? "stub-anon-" + random_text(24, "abcdefghijklmnopqrstuvwxyz0123456789")
                    : options.anon_key;
    // The signing secret is fresh per instance and never exposed, so tokens minted by one instance
    // fail signature checks on another.
    jwt_secret_ = random_text(32, "abcdefghijklmnopqrstuvwxyz0123456789");
    // Routes are registered before binding so the server can answer as soon as the listener thread
    // starts.
    _routes();
    // Port 0 lets the library pick a free port and return it; an explicit port is used only when
    // binding succeeds, and -1 marks failure for the check below.
    const int port = options.port == 0 ? server_->bind_to_any_port("127.0.0.1")
                     : server_->bind_to_port("127.0.0.1", options.port) ? options.port
                                                                        : -1;
    // Constructor fails with runtime_error rather than leaving an object with no usable URL.
    if (port <= 0) throw std::runtime_error("stand-in could not bind");
    url_ = "http://127.0.0.1:" + std::to_string(port);
    // The listener runs on its own thread; the constructor then spins until the server reports
    // running, so url_ answers requests as soon as construction returns.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
}

// Stops the server first so listen_after_bind returns, otherwise join would block forever.
SupabaseStub::~SupabaseStub() {
    server_->stop();
    thread_.join();
}

// Seconds since the Unix epoch, taken from the injected clock when one was given so tests can move
// time to expire tokens and flows.
std::int64_t SupabaseStub::_now() const {
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Replaces any user with the same id; with_row controls whether /rest/v1/users will return that
// user's row.
void SupabaseStub::add_user(const StubUser& user, bool with_row) {
    std::lock_guard lock(mutex_);
    users_[user.id] = user;
    if (with_row) rows_.insert(user.id);
    // The first user added becomes the one the next authorize request signs in, unless
    // set_next_sign_in already chose someone.
    if (next_user_.empty()) next_user_ = user.id;
}

// Chooses which user later authorize requests sign in; it persists for every following authorize
// until changed.
void SupabaseStub::set_next_sign_in(const std::string& user_id) {
    std::lock_guard lock(mutex_);
    next_user_ = user_id;
}

// Affects only tokens issued afterwards; existing tokens keep the exp they were signed with.
void SupabaseStub::set_access_token_lifetime(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    lifetime_ = seconds;
}

// While set, every route that passes through _gate answers 503 before any other check.
void SupabaseStub::set_unavailable(bool unavailable) {
    std::lock_guard lock(mutex_);
    unavailable_ = unavailable;
}

// Replaces the body of the next successful PKCE exchange only; the override is cleared once used,
// while the real session and tokens are still created behind it.
void SupabaseStub::set_exchange_answer_override(std::optional<nlohmann::json> body) {
    std::lock_guard lock(mutex_);
    exchange_override_ = std::move(body);
}

// Keys are route names such as "user" or "token:" plus a grant type; an empty optional removes the
// canned reply for that route.
void SupabaseStub::set_canned_reply(const std::string& route, std::optional<CannedReply> reply) {
    std::lock_guard lock(mutex_);
    if (reply) {
        canned_[route] = *reply;
    } else {
        canned_.erase(route);
    }
}

// While set, refresh responses omit the "user" object; PKCE exchanges are unaffected.
void SupabaseStub::set_refresh_answers_without_user(bool without) {
    std::lock_guard lock(mutex_);
    refresh_without_user_ = without;
}

// Caller must hold mutex_; a canned reply, when present, is written whole and ends the request
// before gate and validation run.
bool SupabaseStub::_canned(const std::string& route, httplib::Response& res) {
    const auto it = canned_.find(route);
    if (it == canned_.end()) return false;
    res.status = it->second.status;
    res.set_content(it->second.body, it->second.content_type);
    return true;
}

// Requests reaching a held route block in _wait_if_held until release is called for that route
// name.
void SupabaseStub::hold(const std::string& route) {
    std::lock_guard lock(hold_mutex_);
    held_.insert(route);
}

// Erasing under the lock and notifying after it is released wakes every waiter, each of which
// rechecks the held set.
void SupabaseStub::release(const std::string& route) {
    {
        std::lock_guard lock(hold_mutex_);
        held_.erase(route);
    }
    // Notifies all waiters because requests parked on different routes share one condition
    // variable.
    hold_cv_.notify_all();
}

// Counts requests that have entered _wait_if_held for route, including ones still blocked, so a
// test can poll this before calling release.
int SupabaseStub::arrived(const std::string& route) const {
    std::lock_guard lock(hold_mutex_);
    const auto it = arrived_.find(route);
    return it == arrived_.end() ? 0 : it->second;
}

// Waits under hold_mutex_ only, never mutex_, so other routes keep being served while a request is
// parked.
void SupabaseStub::_wait_if_held(const std::string& route) {
    std::unique_lock lock(hold_mutex_);
    // Counted before waiting, so arrived() already reflects a request that is currently blocked.
    ++arrived_[route];
    hold_cv_.wait(lock, [&] { return held_.count(route) == 0; });
}

// Returns how many requests reached a route's handler past any hold, including ones later rejected
// by the gate or validation.
int SupabaseStub::count(const std::string& route) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(route);
    return it == counts_.end() ? 0 : it->second;
}

// Returns a copy, so the caller can inspect it without holding the lock.
std::vector<nlohmann::json> SupabaseStub::rpc_calls() const {
    std::lock_guard lock(mutex_);
    return rpc_calls_;
}

// A refresh token is usable only if it was issued, has not been spent, and its session exists and
// is not revoked.
bool SupabaseStub::refresh_token_usable(const std::string& refresh_token) const {
    std::lock_guard lock(mutex_);
    const auto it = refresh_tokens_.find(refresh_token);
    if (it == refresh_tokens_.end() || it->second.used) return false;
    const auto session = sessions_.find(it->second.session_id);
    return session != sessions_.end() && !session->second.revoked;
}

// Collects every access token, refresh token and authorization code issued so far, plus the anon
// key, as a copy.
std::vector<std::string> SupabaseStub::secrets() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> all = secrets_;
    all.push_back(anon_key_);
    return all;
}

// Caller must hold mutex_; user_id must already be added, since users_.at throws std::out_of_range
// otherwise.
std::string SupabaseStub::_make_jwt(const std::string& user_id, const std::string& session_id,
                                    std::int64_t expires_at) const {
    const json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    const StubUser& user = users_.at(user_id);
    const json claims = {{"iss", url_ + "/auth/v1"}, {"sub", user_id}, {"aud", "authenticated"},
                         {"exp", expires_at},        {"iat", _now()},  {"email", user.email},
                         {"role", "authenticated"},  {"aal", "aal1"},  {"session_id", session_id},
                         {"is_anonymous", false}};
    // The signature covers the base64url header and claims joined by a dot, matching the input
    // that _check_token recomputes.
    const std::string signing_input = b64url(header.dump()) + "." + b64url(claims.dump());
    return signing_input + "." + b64url(hmac_sha256(jwt_secret_, signing_input));
}

// Builds the user object returned by /auth/v1/user and embedded in sessions; full_name, when
// present, fills both the full_name and name metadata keys.
nlohmann::json SupabaseStub::_user_json(const std::string& user_id) const {
    const StubUser& user = users_.at(user_id);
    json metadata = {{"email", user.email}, {"email_verified", true}};
    if (user.full_name) {
        metadata["full_name"] = *user.full_name;
        metadata["name"] = *user.full_name;
    }
    return {{"id", user.id},
            {"aud", "authenticated"},
            {"role", "authenticated"},
            {"email", user.email},
            {"app_metadata", {{"provider", "google"}, {"providers", {"google"}}}},
            {"user_metadata", metadata},
            {"identities", json::array()},
            {"is_anonymous", false}};
}

// Caller must hold mutex_ and have created the session entry; every call mints a new access and
// refresh token pair and records both in secrets_.
nlohmann::json SupabaseStub::_new_session_json(const std::string& user_id,
                                               const std::string& session_id) {
    const std::int64_t expires_at = _now() + lifetime_;
    const std::string access_token = _make_jwt(user_id, session_id, expires_at);
    // Refresh tokens are 12 random lowercase alphanumeric characters, stored as unused against the
    // session.
    const std::string refresh_token = random_text(12, "abcdefghijklmnopqrstuvwxyz0123456789");
    // A new refresh token can be reused only once; the refresh route marks it used when spending
    // it.
    refresh_tokens_[refresh_token] = RefreshToken{session_id, false};
    secrets_.push_back(access_token);
    secrets_.push_back(refresh_token);
    return {{"access_token", access_token},
            {"token_type", "bearer"},
            {"expires_in", lifetime_},
            {"expires_at", expires_at},
            {"refresh_token", refresh_token},
            {"user", _user_json(user_id)},
            {"provider_token", "stub-google-provider-token"}};
}

// Creates a live session directly, skipping authorize and code exchange, and returns its access
// token, refresh token and expiry.
SupabaseStub::Tokens SupabaseStub::issue_session(const std::string& user_id) {
    std::lock_guard lock(mutex_);
    const std::string session_id = random_uuid();
    sessions_[session_id] = Session{user_id, false};
    const json body = _new_session_json(user_id, session_id);
    return {body["access_token"], body["refresh_token"], body["expires_at"]};
}

// Registers a flow as if authorize had run with the S256 method, letting tests exchange a code for
// a verifier they computed themselves.
std::string SupabaseStub::issue_code(const std::string& code_challenge,
                                     const std::string& user_id) {
    std::lock_guard lock(mutex_);
    const std::string code = random_uuid();
    flows_[code] = FlowState{code_challenge, "s256", user_id, _now()};
    secrets_.push_back(code);
    return code;
}

// Returns the redirect target on success; on failure it returns an empty string and sets error,
// which the route turns into a 400.
std::string SupabaseStub::_authorize_redirect(const std::string& provider,
                                              const std::string& redirect_to,
                                              const std::string& challenge,
                                              const std::string& method, std::string& error) {
    if (provider != "google") {
        error = "Unsupported provider: provider is not enabled";
        return {};
    }
    // A challenge without a method, or a method without a challenge, is rejected; both absent
    // selects the implicit flow.
    if (challenge.empty() != method.empty()) {
        error = "PKCE flow requires code_challenge_method and code_challenge";
        return {};
    }
    // Anything but the loopback callback would silently become the Site URL.
    static const std::regex allowed(R"(^http://(localhost|127\.0\.0\.1):\d+/auth/callback$)");
    const std::string target =
        std::regex_match(redirect_to, allowed) ? redirect_to : url_ + "/site";
    // The user check comes after the redirect choice but before any session or flow is created, so
    // a failure leaves no state behind.
    if (next_user_.empty()) {
        error = "no user to sign in";
        return {};
    }
    if (challenge.empty()) {
        // Implicit flow: the tokens travel in the fragment, keys sorted.
        const std::string session_id = random_uuid();
        sessions_[session_id] = Session{next_user_, false};
        const json session = _new_session_json(next_user_, session_id);
        return target + "#access_token=" + session["access_token"].get<std::string>() +
               "&expires_at=" + std::to_string(session["expires_at"].get<std::int64_t>()) +
               "&expires_in=" + std::to_string(lifetime_) +
               "&provider_token=stub-google-provider-token&refresh_token=" +
               session["refresh_token"].get<std::string>() + "&sb=&token_type=bearer";
    }
    static const std::regex charset(R"(^[a-zA-Z._~0-9-]+$)");
    // 43 is the length of a base64url SHA-256 digest (32 bytes give 256 bits, i.e. 42 full
    // characters plus one partial), so shorter challenges are rejected before the method is
    // checked.
    if (challenge.size() < 43 || challenge.size() > 128) {
        error = "code challenge has to be between 43 and 128 characters";
        return {};
    }
    if (!std::regex_match(challenge, charset)) {
        error =
            "code challenge can only contain alphanumeric characters, hyphens, periods, "
            "underscores and tildes";
        return {};
    }
    // The method is compared case-insensitively and stored lowercased, so "S256" and "s256" both
    // produce an "s256" flow.
    const std::string lowered = lower(method);
    if (lowered != "s256" && lowered != "plain") {
        error = "Invalid code_challenge_method";
        return {};
    }
    const std::string code = random_uuid();
    flows_[code] = FlowState{challenge, lowered, next_user_, _now()};
    secrets_.push_back(code);
    // The code is appended as a query parameter, joined with '&' only when the target already has
    // a query.
    return target + (target.find('?') == std::string::npos ? "?" : "&") + "code=" + code;
}

// Requests the authorize URL against this server without following redirects and returns the
// Location header; non-302 answers or no answer throw runtime_error carrying the body.
std::string SupabaseStub::follow_authorize(const std::string& authorize_url) {
    if (!authorize_url.starts_with(url_)) throw std::runtime_error("not this project's URL");
    httplib::Client client(url_);
    // Following must be off, since the redirect points at a callback that may not exist in the
    // test.
    client.set_follow_location(false);
    const auto res = client.Get(authorize_url.substr(url_.size()).c_str());
    if (!res || res->status != 302) {
        throw std::runtime_error("authorize refused: " +
                                 (res ? res->body : std::string("no answer")));
    }
    return res->get_header_value("Location");
}

// Writes an auth error with two body shapes: code and message when the request's
// X-Supabase-Api-Version header holds the value compared here, otherwise a numeric code with
// error_code and msg.
void SupabaseStub::_auth_error(const httplib::Request& req, httplib::Response& res, int status,
                               const std::string& code, const std::string& message) {
    json body;
    // The version header is echoed only for the newer shape, and x-sb-error-code is set in both
    // cases.
    if (req.get_header_value("X-Supabase-Api-Version") == "2024-01-01") {
        body = {{"code", code}, {"message", message}};
        res.set_header("X-Supabase-Api-Version", "2024-01-01");
    } else {
        body = {{"code", status}, {"error_code", code}, {"msg", message}};
    }
    res.status = status;
    res.set_header("x-sb-error-code", code);
    res.set_content(body.dump(), "application/json");
}

// Writes a PostgREST-shaped error body with null details and hint.
void SupabaseStub::_rest_error(httplib::Response& res, int status, const std::string& code,
                               const std::string& message) {
    res.status = status;
    res.set_content(
        json{{"code", code}, {"message", message}, {"details", nullptr}, {"hint", nullptr}}.dump(),
        "application/json");
}

// The gateway: availability and the API key.
bool SupabaseStub::_gate(const httplib::Request& req, httplib::Response& res, bool needs_apikey) {
    // Availability is checked first, so a 503 takes precedence even for routes that need no API
    // key.
    if (unavailable_) {
        res.status = 503;
        res.set_content(R"({"message":"upstream unavailable"})", "application/json");
        return false;
    }
    if (!needs_apikey) return true;
    // The header wins; the apikey query parameter is consulted only when the header is empty.
    std::string key = req.get_header_value("apikey");
    if (key.empty()) key = req.get_param_value("apikey");
    if (key.empty()) {
        res.status = 401;
        res.set_content(json{{"message", "No API key found in request"},
                             {"hint", "No `apikey` request header or url param was found."}}
                            .dump(),
                        "application/json");
        return false;
    }
    if (key != anon_key_) {
        res.status = 401;
        res.set_content(
            json{{"message", "Invalid API key"},
                 {"hint", "Double check your Supabase `anon` or `service_role` API key."}}
                .dump(),
            "application/json");
        return false;
    }
    return true;
}

// Checks a token exactly as /auth/v1/user would, including session liveness; returns an empty
// string when valid, otherwise "code: message".
std::string SupabaseStub::access_token_problem(const std::string& access_token) {
    std::lock_guard lock(mutex_);
    const BearerCheck check = _check_token("Bearer " + access_token, true);
    return check.status == 0 ? std::string() : check.code + ": " + check.message;
}

// Reads the Authorization header and leaves all checking to _check_token.
SupabaseStub::BearerCheck SupabaseStub::_check_bearer(const httplib::Request& req,
                                                      bool need_live_session) {
    return _check_token(req.get_header_value("Authorization"), need_live_session);
}

// Caller must hold mutex_ when need_live_session is set, since sessions_ is read; status 0 in the
// result means the token passed.
SupabaseStub::BearerCheck SupabaseStub::_check_token(const std::string& header,
                                                     bool need_live_session) {
    BearerCheck check;
    // Rejects a missing header, a different scheme, and "Bearer " with nothing after it, all as
    // 401 no_authorization.
    if (!header.starts_with("Bearer ") || header.size() <= 7) {
        return {401, "no_authorization", "This endpoint requires a valid Bearer token", {}, {}};
    }
    const std::string token = header.substr(7);
    const size_t first = token.find('.');
    // The token is split at its first two dots; anything after the second dot is the signature, so
    // extra dots stay inside it and fail the comparison.
    const size_t second = first == std::string::npos ? first : token.find('.', first + 1);
    const BearerCheck bad_jwt{
        403,
        "bad_jwt",
        "invalid JWT: unable to parse or verify signature, token is malformed",
        {},
        {}};
    if (second == std::string::npos) return bad_jwt;
    const std::string signing_input = token.substr(0, second);
    // The signature is recomputed over header.payload and compared as base64url text, before the
    // payload is decoded.
    if (b64url(hmac_sha256(jwt_secret_, signing_input)) != token.substr(second + 1)) {
        return bad_jwt;
    }
    // The payload segment lies between the two dots; a decode or parse failure yields a non-object
    // and the same bad_jwt answer.
    const auto payload = b64url_decode(token.substr(first + 1, second - first - 1));
    const json claims = payload ? json::parse(*payload, nullptr, false) : json();
    if (!claims.is_object() || !claims.contains("exp") || !claims.contains("session_id")) {
        return bad_jwt;
    }
    // Expiry is inclusive: a token with exp 1000 is already rejected when _now() returns 1000.
    if (claims["exp"].get<std::int64_t>() <= _now()) {
        return {403,
                "bad_jwt",
                "invalid JWT: unable to parse or verify signature, token has invalid claims: "
                "token is expired",
                {},
                {}};
    }
    check.user_id = claims["sub"];
    check.session_id = claims["session_id"];
    // With need_live_session off, a correctly signed, unexpired token still passes after logout
    // revoked its session.
    if (need_live_session) {
        const auto session = sessions_.find(check.session_id);
        if (session == sessions_.end() || session->second.revoked) {
            return {403,
                    "session_not_found",
                    "Session from session_id claim in JWT does not exist",
                    {},
                    {}};
        }
    }
    return check;
}

// Installs every HTTP handler on server_; each handler takes mutex_ for its whole body, after any
// hold wait.
void SupabaseStub::_routes() {
    httplib::Server& s = *server_;

    // Authorize needs no API key; on success it answers with a 302 to the target built by
    // _authorize_redirect.
    s.Get("/auth/v1/authorize", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        // Counted before the gate, so requests refused with 503 still show up in count().
        ++counts_["authorize"];
        if (!_gate(req, res, false)) return;
        std::string error;
        const std::string location =
            _authorize_redirect(req.get_param_value("provider"), req.get_param_value("redirect_to"),
                                req.get_param_value("code_challenge"),
                                req.get_param_value("code_challenge_method"), error);
        if (location.empty()) {
            _auth_error(req, res, 400, "validation_failed", error);
            return;
        }
        res.set_redirect(location, 302);
    });

    s.Post("/auth/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string grant = req.get_param_value("grant_type");
        // The hold key includes the grant type, e.g. "token:pkce" or "token:refresh_token", taken
        // from the query string.
        _wait_if_held("token:" + grant);
        std::lock_guard lock(mutex_);
        ++counts_["token:" + grant];
        // A canned reply wins over unavailability and the API key check, since it is tried first.
        if (_canned("token:" + grant, res) || !_gate(req, res, true)) return;
        // Without a JSON Content-Type the body is treated as unparsable and answered with
        // bad_json, whatever it contains.
        const json body = is_json_request(req) ? json::parse(req.body, nullptr, false) : json();
        if (!body.is_object()) {
            _auth_error(req, res, 400, "bad_json", "Could not parse request body as JSON");
            return;
        }
        if (grant == "pkce") {
            const json code = body.value("auth_code", json());
            const json verifier = body.value("code_verifier", json());
            if (!code.is_string() || !verifier.is_string() || code.get<std::string>().empty() ||
                verifier.get<std::string>().empty()) {
                _auth_error(
                    req, res, 400, "validation_failed",
                    "invalid request: both auth code and code verifier should be non-empty");
                return;
            }
            const auto flow = flows_.find(code.get<std::string>());
            if (flow == flows_.end()) {
                _auth_error(req, res, 404, "flow_state_not_found",
                            "invalid flow state, no valid flow state found");
                return;
            }
            // Flows live 300 seconds: one created at 1000 is accepted at 1299 and rejected at
            // 1300.
            if (flow->second.created_at + 300 <= _now()) {
                _auth_error(req, res, 422, "flow_state_expired",
                            "invalid flow state, flow state has expired");
                return;
            }
            const std::string& given = verifier.get_ref<const std::string&>();
            // For "plain" the verifier must equal the challenge; for "s256" the challenge must
            // equal base64url of the verifier's SHA-256 digest.
            const std::string expected =
                flow->second.method == "plain" ? given : b64url(sha256(given));
            if (expected != flow->second.challenge) {
                _auth_error(req, res, 400, "bad_code_verifier",
                            "code challenge does not match previously saved code verifier");
                return;
            }
            const std::string user_id = flow->second.user_id;
            flows_.erase(flow);
            const std::string session_id = random_uuid();
            sessions_[session_id] = Session{user_id, false};
            json session = _new_session_json(user_id, session_id);
            // The flow is already erased and the session created, so an override changes only what
            // the client receives.
            if (exchange_override_) {
                session = *exchange_override_;
                exchange_override_.reset();
            }
            res.set_content(session.dump(), "application/json");
            return;
        }
        if (grant == "refresh_token") {
            const json token = body.value("refresh_token", json());
            if (!token.is_string() || token.get<std::string>().empty()) {
                _auth_error(req, res, 400, "validation_failed", "Refresh Token is not valid");
                return;
            }
            const auto found = refresh_tokens_.find(token.get<std::string>());
            if (found == refresh_tokens_.end()) {
                _auth_error(req, res, 400, "refresh_token_not_found",
                            "Invalid Refresh Token: Refresh Token Not Found");
                return;
            }
            // Each stored refresh token names a session created alongside it, which at() looks up.
            Session& session = sessions_.at(found->second.session_id);
            // Presenting an already spent token revokes its whole session, so every sibling
            // refresh token and access token for that session stops working too.
            if (found->second.used) {
                // Reuse outside the reuse interval: the whole session is revoked.
                session.revoked = true;
                _auth_error(req, res, 400, "refresh_token_already_used",
                            "Invalid Refresh Token: Already Used");
                return;
            }
            if (session.revoked) {
                _auth_error(req, res, 400, "session_not_found",
                            "Invalid Refresh Token: No Valid Session Found");
                return;
            }
            // The presented token is spent before the new pair is minted; the new pair keeps the
            // same session id.
            found->second.used = true;
            json renewed = _new_session_json(session.user_id, found->second.session_id);
            // Removes only the user object; tokens and expiry fields stay in the response.
            if (refresh_without_user_) renewed.erase("user");
            res.set_content(renewed.dump(), "application/json");
            return;
        }
        // Unknown grant types still pass the count, gate and JSON body checks before this
        // OAuth-style error.
        res.status = 400;
        res.set_content(
            R"({"error":"unsupported_grant_type","error_description":"unsupported_grant_type"})",
            "application/json");
    });

    // The hold wait comes before the lock, as for the token route; a canned reply again precedes
    // the gate.
    s.Get("/auth/v1/user", [this](const httplib::Request& req, httplib::Response& res) {
        // Held under the route name "user", which is also the count and canned-reply key.
        _wait_if_held("user");
        std::lock_guard lock(mutex_);
        ++counts_["user"];
        if (_canned("user", res) || !_gate(req, res, true)) return;
        const BearerCheck check = _check_bearer(req, true);
        if (check.status != 0) {
            _auth_error(req, res, check.status, check.code, check.message);
            return;
        }
        res.set_content(_user_json(check.user_id).dump(), "application/json");
    });

    // Logout needs a token whose session is live, then revokes sessions according to scope and
    // answers 204 with no body.
    s.Post("/auth/v1/logout", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        ++counts_["logout"];
        if (!_gate(req, res, true)) return;
        const BearerCheck check = _check_bearer(req, true);
        if (check.status != 0) {
            _auth_error(req, res, check.status, check.code, check.message);
            return;
        }
        // A missing scope means "global"; a present but empty scope fails the check below.
        const std::string scope = req.has_param("scope") ? req.get_param_value("scope") : "global";
        if (scope != "global" && scope != "local" && scope != "others") {
            _auth_error(req, res, 400, "validation_failed",
                        "Unsupported logout scope \"" + scope + "\"");
            return;
        }
        // global revokes every session of the caller's user, local only the token's own session,
        // others every session of that user except the token's own.
        for (auto& [id, session] : sessions_) {
            const bool mine = session.user_id == check.user_id;
            if ((scope == "global" && mine) || (scope == "local" && id == check.session_id) ||
                (scope == "others" && mine && id != check.session_id)) {
                session.revoked = true;
            }
        }
        res.status = 204;
    });

    // PostgREST: a user JWT is required (the anon role may not read these).
    auto rest_bearer = [this](const httplib::Request& req, httplib::Response& res) -> std::string {
        // Returns the viewer's user id, or an empty string after writing a 401 into res; the anon
        // key used as a bearer token is refused with 42501.
        const std::string header = req.get_header_value("Authorization");
        if (!header.starts_with("Bearer ") || header.substr(7) == anon_key_) {
            _rest_error(res, 401, "42501", "permission denied for table users");
            return {};
        }
        const std::string token = header.substr(7);
        // Exactly two dots are required; e.g. "a.b" reports "got 2" parts.
        if (std::count(token.begin(), token.end(), '.') != 2) {
            _rest_error(res, 401, "PGRST301",
                        "Expected 3 parts in JWT; got " +
                            std::to_string(std::count(token.begin(), token.end(), '.') + 1));
            return {};
        }
        // Session liveness is not required here, only signature and expiry.
        const BearerCheck check = _check_bearer(req, false);
        if (check.status != 0) {
            // The expired case is recognised by its message text and mapped to PGRST303 with a
            // WWW-Authenticate header; every other failure reports an invalid signature.
            if (check.message.find("expired") != std::string::npos) {
                res.set_header("WWW-Authenticate", R"(Bearer error="invalid_token")");
                _rest_error(res, 401, "PGRST303", "JWT expired");
            } else {
                _rest_error(res, 401, "PGRST301", "JWSError JWSInvalidSignature");
            }
            return {};
        }
        return check.user_id;
    };

    // Serves only id equality lookups with select "id" or "*", returning a JSON array of at most
    // one row.
    s.Get("/rest/v1/users", [this, rest_bearer](const httplib::Request& req,
                                                httplib::Response& res) {
        std::lock_guard lock(mutex_);
        ++counts_["select:users"];
        if (!_gate(req, res, true)) return;
        // An absent Accept-Profile is treated as the public schema.
        const std::string profile = req.get_header_value("Accept-Profile");
        if (!profile.empty() && profile != "public") {
            _rest_error(res, 406, "PGRST106", "The schema must be one of the following: public");
            return;
        }
        const std::string viewer = rest_bearer(req, res);
        if (viewer.empty()) return;
        const std::string select = req.get_param_value("select");
        const std::string filter = req.get_param_value("id");
        // select and filter are checked only after the bearer token, so an invalid token answers
        // 401 before these 400s.
        if (select != "id" && select != "*") {
            _rest_error(res, 400, "PGRST100", "unexpected select");
            return;
        }
        if (!filter.starts_with("eq.")) {
            _rest_error(res, 400, "PGRST100", "unexpected filter");
            return;
        }
        // Asking for another user's id, or for a user added without a row, returns an empty array
        // instead of an error.
        json rows = json::array();
        const std::string id = filter.substr(3);
        // Row-level security: a user sees their own row only.
        if (id == viewer && rows_.count(id) != 0) {
            rows.push_back(select == "id" ? json{{"id", id}}
                                          : json{{"id", id}, {"email", users_.at(id).email}});
        }
        res.set_content(rows.dump(), "application/json");
    });

    // The path capture takes a lowercase-and-underscore function name, which keys the count as
    // "rpc:" plus that name.
    s.Post(R"(/rest/v1/rpc/([a-z_]+))", [this, rest_bearer](const httplib::Request& req,
                                                            httplib::Response& res) {
        std::lock_guard lock(mutex_);
        const std::string function = req.matches[1];
        ++counts_["rpc:" + function];
        if (!_gate(req, res, true)) return;
        const std::string viewer = rest_bearer(req, res);
        if (viewer.empty()) return;
        const json body = is_json_request(req) ? json::parse(req.body, nullptr, false) : json();
        // Only update_user_app_activity is known, and its body must have exactly two string
        // fields, user_uuid and app_version; any other name or shape answers 404 PGRST202.
        const bool matches = function == "update_user_app_activity" && body.is_object() &&
                             body.size() == 2 && body.contains("user_uuid") &&
                             body.contains("app_version") && body["user_uuid"].is_string() &&
                             body["app_version"].is_string();
        if (!matches) {
            _rest_error(res, 404, "PGRST202",
                        "Could not find the function public." + function + " in the schema cache");
            return;
        }
        // The accepted body is stored as sent for rpc_calls(), and the reply is an empty 204.
        rpc_calls_.push_back(body);
        res.status = 204;
    });
}

}  // namespace wrenfold::testing
