/*
 * Sends the sign-in's Auth and Data API requests through one HTTP client and turns each answer
 * into JSON or a SupabaseError whose kind separates a refusal (4xx) from no usable answer (no
 * connection, redirect, 5xx). Token answers are parsed into sessions here. The held session and
 * its generation counter change only under state_mutex_. _refresh_with runs one renewal at a time
 * under refresh_mutex_ and compares generations, so a renewal or a refusal never overwrites a
 * session that another call replaced meanwhile. get_session renews a session that expires within
 * the margin, and get_user, sign_out and the Data API calls go through it before using the access
 * token.
 */
#include "auth/supabase_client.h"

#include <set>

#include "foundation/config.h"

namespace wrenfold {
namespace {

// These names are put into every error text that _send builds, such as "Could not reach Supabase
// Auth: " followed by the HTTP client's error text.
constexpr std::string_view AUTH_SERVICE_NAME = "Supabase Auth";
constexpr std::string_view DATA_SERVICE_NAME = "the Supabase database";

// Whether the Auth service itself refused the tokens for good: a 400 with one of its codes for
// a refresh token or session that is no more. Anything else (a proxy's 403 or 404, an HTML page,
// an answer that is not what the API promises, a time-out, rate limiting) says nothing about
// the tokens and must not end a session that is perhaps still good.
bool is_refusal(const SupabaseError& error) {
    // Only these codes end a session; a 400 that carries any other code is not a refusal.
    static const std::set<std::string, std::less<>> CODES = {"refresh_token_not_found",
                                                             "refresh_token_already_used",
                                                             "session_not_found",
                                                             "session_expired",
                                                             "user_banned",
                                                             "validation_failed"};
    // All three conditions must hold, so REFUSED alone (any 4xx) is not enough: a 401 with
    // session_not_found is not a refusal.
    return error.kind() == SupabaseError::Kind::REFUSED && error.status() == 400 &&
           CODES.count(error.code()) != 0;
}

// Gives a value only when `object` is an object and the member is a string; a number or null under
// that name counts as missing.
std::optional<std::string> string_member(const Json& object, const char* name) {
    if (object.is_object()) {
        const auto it = object.find(name);
        if (it != object.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return std::nullopt;
}

// The message of an error body in any of the service's three shapes (current Auth, legacy
// Auth, OAuth-style) or PostgREST's: the first of msg, message, error_description, error.
std::string error_message(const Json& body) {
    // The names are tried in this order and empty strings are skipped, so a body with both an
    // empty msg and a non-empty error gives the error text.
    for (const char* name : {"msg", "message", "error_description", "error"}) {
        if (auto text = string_member(body, name); text && !text->empty()) {
            return *text;
        }
    }
    // An empty message makes the callers leave out the ": message" suffix.
    return {};
}

// "code" wins over "error_code"; a "code" that is not a string falls through to "error_code".
std::string error_code(const Json& body) {
    if (auto code = string_member(body, "code")) {
        return *code;
    }
    return string_member(body, "error_code").value_or("");
}

// Text from the server ends up in the status line, the log and the callback page: one line,
// bounded, and cut between characters (half a UTF-8 sequence cannot be written as JSON).
std::string clean_server_text(std::string text) {
    // Control bytes and DEL become spaces, so a newline sent by the server cannot split a log line
    // or the status line.
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    constexpr size_t MAX_LENGTH = 300;
    if (text.size() > MAX_LENGTH) {
        size_t cut = MAX_LENGTH;
        // text[cut] is the first byte that will be dropped; if it is a continuation byte, its
        // character began earlier, so cut moves back to that character's lead byte. For a two-byte
        // character at 299 and 300, cut becomes 299 and the whole character goes.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;  // a continuation byte: back to the start of its character
        }
        text.resize(cut);
        text += "...";
    }
    return text;
}

// Status 503 with reason "Service Unavailable" gives "HTTP 503 Service Unavailable"; with an empty
// reason it gives "HTTP 503".
std::string http_label(long status, const std::string& reason) {
    std::string label = "HTTP " + std::to_string(status);
    if (!reason.empty()) {
        label += " " + reason;
    }
    return label;
}

// An answer without a non-empty string id throws INVALID; email and user_metadata are optional and
// stay unset when missing, empty or of the wrong type.
AuthUser parse_user(const Json& body) {
    const auto id = string_member(body, "id");
    if (!id || id->empty()) {
        throw SupabaseError(SupabaseError::Kind::INVALID,
                            std::string(AUTH_SERVICE_NAME) + " answered without a user");
    }
    AuthUser user;
    user.id = *id;
    if (auto email = string_member(body, "email"); email && !email->empty()) {
        user.email = *email;
    }
    if (const auto it = body.find("user_metadata"); it != body.end() && it->is_object()) {
        user.user_metadata = *it;
    }
    return user;
}

// Reads any JSON number as a double and truncates it toward zero, so 3600.7 becomes 3600.
std::optional<std::int64_t> integer_member(const Json& object, const char* name) {
    if (object.is_object()) {
        const auto it = object.find(name);
        if (it != object.end() && it->is_number()) {
            return static_cast<std::int64_t>(it->get<double>());
        }
    }
    return std::nullopt;
}

// A session in the service's token answer; none when it carries no token pair.
std::optional<AuthSession> parse_session(const Json& body, std::int64_t now) {
    // Both tokens must be non-empty strings; an answer with only an access token gives no session.
    auto access_token = string_member(body, "access_token");
    auto refresh_token = string_member(body, "refresh_token");
    if (!access_token || access_token->empty() || !refresh_token || refresh_token->empty()) {
        return std::nullopt;
    }
    AuthSession session;
    session.access_token = std::move(*access_token);
    session.refresh_token = std::move(*refresh_token);
    // Expiry comes from the first source present: absolute expires_at, then now plus expires_in
    // (now 1000 and expires_in 3600 give 4600), then the access token's own exp claim.
    session.expires_at = integer_member(body, "expires_at");
    if (!session.expires_at) {
        if (auto expires_in = integer_member(body, "expires_in")) {
            session.expires_at = now + *expires_in;
        } else {
            try {
                session.expires_at = jwt_expiry(session.access_token);
            } catch (const SupabaseError&) {
                // Judged expired at the next use, which then renews it.
            }
        }
    }
    session.token_type = string_member(body, "token_type").value_or("bearer");
    // A user object in the answer must have an id, else parse_user throws INVALID and the whole
    // parse fails.
    if (const auto it = body.find("user"); it != body.end() && it->is_object()) {
        session.user = parse_user(*it);
    }
    return session;
}

}  // namespace

SupabaseClient::SupabaseClient(std::string supabase_url, std::string supabase_key,
                               SupabaseClientOptions options)
    : base_url_(std::move(supabase_url)),
      api_key_(std::move(supabase_key)),
      options_(std::move(options)) {}

// An injected clock replaces the system clock; both give Unix seconds.
std::int64_t SupabaseClient::_now() const {
    if (options_.clock) {
        return options_.clock();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

SupabaseClient::Reply SupabaseClient::_send(HttpRequest request, std::string_view service) {
    // The client's timeouts overwrite any that the caller set on the request.
    request.timeouts = options_.timeouts;
    const HttpResponse response = http_.send(request);
    const std::string name(service);
    // No answer at all (no connection, time-out) becomes UNREACHABLE with the HTTP client's error
    // text.
    if (!response.received()) {
        throw SupabaseError(SupabaseError::Kind::UNREACHABLE,
                            "Could not reach " + name + ": " + response.error_text);
    }
    Reply reply;
    reply.status = response.status;
    bool is_json = true;
    // An empty body counts as JSON and leaves reply.body at its default. A body that is not JSON
    // only fails a 2xx answer; on an error status it just yields no message or code.
    if (!response.body.empty()) {
        try {
            reply.body = parse_json_text(response.body);
        } catch (const std::exception&) {
            is_json = false;
        }
    }
    const long status = response.status;
    // 2xx is returned, 4xx becomes REFUSED with the service's code, 3xx becomes UNREACHABLE, and
    // every other status, including 1xx and 5xx, becomes UNREACHABLE.
    if (status >= 200 && status < 300) {
        if (!is_json) {
            throw SupabaseError(SupabaseError::Kind::INVALID,
                                name + " answered with something that is not JSON", status);
        }
        return reply;
    }
    const std::string label = http_label(status, response.reason);
    const std::string message = clean_server_text(error_message(reply.body));
    const std::string code = clean_server_text(error_code(reply.body));
    if (status >= 400 && status < 500) {
        // A 400 Bad Request with code session_expired and msg "Session expired" gives "Supabase
        // Auth refused the request (HTTP 400 Bad Request, session_expired): Session expired".
        std::string text = name + " refused the request (" + label;
        if (!code.empty()) {
            text += ", " + code;
        }
        text += ")";
        if (!message.empty()) {
            text += ": " + message;
        }
        throw SupabaseError(SupabaseError::Kind::REFUSED, text, status, code);
    }
    if (status >= 300 && status < 400) {
        throw SupabaseError(SupabaseError::Kind::UNREACHABLE,
                            name + " answered with an unexpected redirect (" + label + ")", status);
    }
    std::string text = "Could not reach " + name + " (" + label + ")";
    if (!message.empty()) {
        text += ": " + message;
    }
    throw SupabaseError(SupabaseError::Kind::UNREACHABLE, text, status, code);
}

SupabaseClient::Reply SupabaseClient::_auth_request(const std::string& method,
                                                    const std::string& path_and_query,
                                                    const std::optional<std::string>& bearer,
                                                    const Json* body) {
    HttpRequest request;
    request.method = method;
    // path_and_query is appended unchanged, so it must start with "/" and already be
    // percent-encoded.
    request.url = base_url_ + "/auth/v1" + path_and_query;
    request.headers = {{"apikey", api_key_},
                       {"X-Supabase-Api-Version", "2024-01-01"},
                       {"X-Client-Info", "wrenfold-client/" + std::string(APP_VERSION)},
                       {"Accept", "application/json"}};
    // The bearer is optional here: the token and PKCE calls send only the apikey.
    if (bearer) {
        request.headers.push_back({"Authorization", "Bearer " + *bearer});
    }
    if (body != nullptr) {
        request.body = to_json_text(*body, JsonLayout::COMPACT);
        request.content_type = "application/json;charset=UTF-8";
    }
    return _send(std::move(request), AUTH_SERVICE_NAME);
}

SupabaseClient::Reply SupabaseClient::_rest_request(const std::string& method,
                                                    const std::string& path_and_query,
                                                    const std::string& bearer, const Json* body) {
    HttpRequest request;
    request.method = method;
    request.url = base_url_ + "/rest/v1" + path_and_query;
    request.headers = {{"apikey", api_key_},
                       {"Authorization", "Bearer " + bearer},
                       {"X-Client-Info", "wrenfold-client/" + std::string(APP_VERSION)},
                       {"Accept", "application/json"}};
    // A request with a body names the schema in Content-Profile and one without a body names it in
    // Accept-Profile; both name public.
    if (body != nullptr) {
        request.headers.push_back({"Content-Profile", "public"});
        request.body = to_json_text(*body, JsonLayout::COMPACT);
        request.content_type = "application/json";
    } else {
        request.headers.push_back({"Accept-Profile", "public"});
    }
    return _send(std::move(request), DATA_SERVICE_NAME);
}

void SupabaseClient::_replace_session(std::optional<AuthSession> session) {
    // Every change of the session, including to none, bumps the generation, which _refresh_with
    // compares to detect that another call replaced the session.
    std::lock_guard lock(state_mutex_);
    session_ = std::move(session);
    ++generation_;
}

// The generation and the session are read under one lock, so the pair always matches.
std::pair<std::uint64_t, std::optional<AuthSession>> SupabaseClient::session_snapshot() const {
    std::lock_guard lock(state_mutex_);
    return {generation_, session_};
}

AuthUser SupabaseClient::_fetch_user(const std::string& access_token) {
    const Reply reply = _auth_request("GET", "/user", access_token, nullptr);
    return parse_user(reply.body);
}

AuthResponse SupabaseClient::exchange_code_for_session(
    const std::string& auth_code, const std::optional<std::string>& code_verifier) {
    Json body = Json::object();
    body["auth_code"] = auth_code;
    // A missing verifier is sent as JSON null rather than being left out.
    body["code_verifier"] = code_verifier ? Json(*code_verifier) : Json(nullptr);
    const Reply reply = _auth_request("POST", "/token?grant_type=pkce", std::nullopt, &body);
    AuthResponse answer;
    answer.session = parse_session(reply.body, _now());
    // The user comes from the session when there is one, else from a top-level user object in the
    // answer.
    if (answer.session) {
        answer.user = answer.session->user;
    } else if (const auto it = reply.body.find("user"); it != reply.body.end() && it->is_object()) {
        answer.user = parse_user(*it);
    }
    // Only a session that has both tokens and a user replaces the held one; otherwise the caller
    // still gets the answer but the client's state is unchanged.
    if (answer.session && answer.session->user) {
        _replace_session(answer.session);
    }
    return answer;
}

AuthSession SupabaseClient::_refresh_with(const std::string& refresh_token,
                                          std::uint64_t generation, RefreshMode mode) {
    // One renewal at a time. A caller that waited here finds the session already renewed by
    // the one before it and takes that instead of spending the (now used) token again.
    std::lock_guard single_flight(refresh_mutex_);
    std::string token = refresh_token;
    std::optional<AuthUser> known_user;
    // Outside GIVEN_TOKEN mode, the token and the generation are read again from the held session
    // under the lock, because the caller's copy may be stale after waiting on refresh_mutex_.
    if (mode != RefreshMode::GIVEN_TOKEN) {
        std::lock_guard lock(state_mutex_);
        if (!session_) {
            throw SupabaseError(SupabaseError::Kind::NO_SESSION, "Auth session missing!");
        }
        // The renewal is skipped only in IF_DUE mode, when the generation moved since the caller's
        // snapshot and the held session is still fresh. With a margin of 10 and now 1000, an
        // expires_at of 1011 is returned and 1010 is renewed again.
        if (generation_ != generation && mode == RefreshMode::IF_DUE && session_->expires_at &&
            *session_->expires_at > _now() + options_.expiry_margin_seconds) {
            return *session_;
        }
        token = session_->refresh_token;
        known_user = session_->user;
        // Taking the current generation ties the later writes to the session that the token came
        // from.
        generation = generation_;
    }
    Json body = Json::object();
    body["refresh_token"] = token;
    Reply reply;
    try {
        reply = _auth_request("POST", "/token?grant_type=refresh_token", std::nullopt, &body);
    } catch (const SupabaseError& error) {
        // Only a refusal in the two session modes drops the session; in GIVEN_TOKEN mode, or on
        // any other error, the held session stays as it is.
        if (mode != RefreshMode::GIVEN_TOKEN && is_refusal(error)) {
            // The service will not take this token again (used, revoked, expired): the session
            // is over, unless another call replaced it meanwhile.
            std::lock_guard lock(state_mutex_);
            // If another call replaced the session after the token was read, the newer session is
            // kept.
            if (generation_ == generation && session_) {
                session_.reset();
                ++generation_;
            }
        }
        // The original error is always rethrown, after the session has been dropped when it was
        // refused.
        throw;
    }
    std::optional<AuthSession> renewed = parse_session(reply.body, _now());
    if (!renewed) {
        throw SupabaseError(SupabaseError::Kind::INVALID,
                            std::string(AUTH_SERVICE_NAME) + " renewed the session without tokens");
    }
    // The refresh answer may omit the user, so the user held before is carried over.
    if (!renewed->user) {
        renewed->user = known_user;
    }
    if (mode != RefreshMode::GIVEN_TOKEN) {
        std::lock_guard lock(state_mutex_);
        // A renewal whose session was replaced meanwhile, for example by a sign-out, is returned
        // to the caller but not stored.
        if (generation_ == generation) {
            session_ = renewed;
            ++generation_;
        }
    }
    return *renewed;
}

SupabaseSessionClient::Result SupabaseClient::set_session(const std::string& access_token,
                                                          const std::string& refresh_token) {
    Result result;
    std::optional<std::int64_t> expires_at;
    try {
        // An empty token and a token that jwt_expiry rejects both end here as REFUSED, before any
        // request is made.
        if (access_token.empty() || refresh_token.empty()) {
            throw SupabaseError(SupabaseError::Kind::INVALID, "Auth session missing!");
        }
        expires_at = jwt_expiry(access_token);
    } catch (const SupabaseError& error) {
        // Not a token pair at all: it can never work, so no request is made for it.
        result.status = Status::REFUSED;
        result.error = error.what();
        return result;
    }
    try {
        AuthSession session;
        // A token without exp counts as expired, and so does one whose exp equals now (the test is
        // <=); no expiry margin is used here, unlike in get_session.
        if (!expires_at || *expires_at <= _now()) {
            session = _refresh_with(refresh_token, 0, RefreshMode::GIVEN_TOKEN);
            // The given refresh token is spent now. The renewed pair is held at once, so it can
            // be stored even when the user lookup below fails.
            _replace_session(session);
            // The refresh answer may lack the user; it is then fetched and the session stored
            // again with it.
            if (!session.user) {
                session.user = _fetch_user(session.access_token);
                _replace_session(session);
            }
        } else {
            // An unexpired pair is stored only after GET /user accepts the access token; if that
            // lookup fails, nothing is replaced.
            session.access_token = access_token;
            session.refresh_token = refresh_token;
            session.expires_at = expires_at;
            session.token_type = "bearer";
            session.user = _fetch_user(access_token);
            _replace_session(session);
        }
        result.user = session.user;
        result.status = Status::OK;
    } catch (const SupabaseError& error) {
        // Only the service's refusal codes give REFUSED; any other SupabaseError, such as a 401
        // from the user lookup or an INVALID answer, gives UNREACHABLE.
        result.status = is_refusal(error) ? Status::REFUSED : Status::UNREACHABLE;
        result.error = error.what();
    } catch (const std::exception& error) {
        result.status = Status::UNREACHABLE;
        result.error = error.what();
    }
    return result;
}

std::optional<AuthSession> SupabaseClient::get_session() {
    auto [generation, session] = session_snapshot();
    if (!session) {
        return std::nullopt;
    }
    // A session without expires_at is never judged fresh and goes to renewal, like one that
    // expires within the margin.
    if (session->expires_at && *session->expires_at > _now() + options_.expiry_margin_seconds) {
        return session;
    }
    // IF_DUE lets a caller that queued behind another renewal take that renewal's result instead
    // of spending the rotated token again.
    return _refresh_with(session->refresh_token, generation, RefreshMode::IF_DUE);
}

AuthSession SupabaseClient::refresh_session() {
    auto [generation, session] = session_snapshot();
    if (!session) {
        throw SupabaseError(SupabaseError::Kind::NO_SESSION, "Auth session missing!");
    }
    // NOW renews even when another caller has just renewed, using the latest held token.
    return _refresh_with(session->refresh_token, generation, RefreshMode::NOW);
}

std::optional<AuthUser> SupabaseClient::get_user() {
    const std::optional<AuthSession> session = get_session();
    if (!session) {
        return std::nullopt;
    }
    AuthUser user = _fetch_user(session->access_token);
    std::lock_guard lock(state_mutex_);
    // The user is written back only while the held session still has the same access token; a
    // renewal meanwhile leaves the held session untouched.
    if (session_ && session_->access_token == session->access_token) {
        session_->user = user;
    }
    return user;
}

void SupabaseClient::sign_out() {
    std::optional<AuthSession> session;
    try {
        // get_session may renew first, so that the logout carries an access token that is still
        // valid.
        session = get_session();
    } catch (const SupabaseError&) {
        // Revoke with what is held; a refused renewal has already dropped it.
        session = session_snapshot().second;
    }
    std::optional<SupabaseError> failure;
    if (session) {
        try {
            _auth_request("POST", "/logout?scope=global", session->access_token, nullptr);
        } catch (const SupabaseError& error) {
            // 401/403/404: the token or its session is already gone, which is what was asked.
            const long status = error.status();
            // Any other failure, including UNREACHABLE, is kept and thrown only after the session
            // has been dropped.
            if (!(error.kind() == SupabaseError::Kind::REFUSED &&
                  (status == 401 || status == 403 || status == 404))) {
                failure = error;
            }
        }
    }
    // Reached after a logout that succeeded or failed, and also when no session was held.
    _replace_session(std::nullopt);
    if (failure) {
        throw *failure;
    }
}

// Used by the Data API calls: renews the session when it is due, and throws NO_SESSION when none
// is held.
std::string SupabaseClient::_user_bearer() {
    const std::optional<AuthSession> session = get_session();
    if (!session) {
        throw SupabaseError(SupabaseError::Kind::NO_SESSION, "Not signed in");
    }
    return session->access_token;
}

Json SupabaseClient::select_eq(std::string_view table, std::string_view columns,
                               std::string_view column, std::string_view value) {
    const std::string bearer = _user_bearer();
    // Commas and "*" stay unencoded so a select list such as "id,name" or "*" reaches PostgREST as
    // written; the table, column and value are fully encoded, so a value like "a&b" cannot add a
    // query parameter.
    const std::string path = "/" + percent_encode(table) +
                             "?select=" + percent_encode(columns, ",*") + "&" +
                             percent_encode(column) + "=eq." + percent_encode(value);
    Reply reply = _rest_request("GET", path, bearer, nullptr);
    // Any answer that is not a JSON array becomes INVALID and keeps the HTTP status.
    if (!reply.body.is_array()) {
        throw SupabaseError(SupabaseError::Kind::INVALID,
                            std::string(DATA_SERVICE_NAME) + " answered without a list of rows",
                            reply.status);
    }
    return std::move(reply.body);
}

Json SupabaseClient::rpc(std::string_view function, const Json& params) {
    const std::string bearer = _user_bearer();
    // The function name is percent-encoded, so it cannot change the path, and the reply body is
    // returned as it came.
    Reply reply = _rest_request("POST", "/rpc/" + percent_encode(function), bearer, &params);
    return std::move(reply.body);
}

}  // namespace wrenfold
