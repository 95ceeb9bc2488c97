#include "auth/callback_handler.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "auth/callback_template.h"
#include "auth/loopback_http.h"

namespace wrenfold {
namespace {

const HeaderList JSON_HEADERS{
    {"Content-type", "application/json"},
    // No Access-Control-Allow-Origin: only the page this server served may read its replies.
    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type"},
    {"Cache-Control", "no-store"},
};

const HeaderList PAGE_HEADERS{
    {"Content-type", "text/html"},
    {"Cache-Control", "no-cache, no-store, must-revalidate"},
    {"Pragma", "no-cache"},
    {"Expires", "0"},
    // The page must reach nothing but this server, and tell no one where it came from.
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
     "img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
     "frame-ancestors 'none'"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
};

HeaderList with_header(HeaderList headers, std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The length of the UTF-8 character at `i`; 0 when none starts there. Strict: no overlong
// forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_char_length(const std::string& text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    unsigned min;
    unsigned cp;
    if (c < 0x80) {
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + extra >= text.size()) return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return extra + 1;
}

bool is_valid_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_char_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// Bytes that are no UTF-8 become U+FFFD: a message cut in the middle of a character must still
// reach the page.
std::string with_invalid_utf8_replaced(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_char_length(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// A member counts only as a non-empty string: the page always sends strings.
std::string string_member(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

void wipe(std::string& secret) { wipe_secret(secret); }

}  // namespace

CallbackHandler::CallbackHandler(AuthCallback callback, LoopbackConnection& connection,
                                 const LoopbackRequest& request, int port)
    : auth_callback(std::move(callback)), _connection(connection), _request(request), _port(port) {}

void CallbackHandler::handle() {
    // Two Host headers make it a matter of taste which one names the server (RFC 9112 asks
    // for a refusal).
    const auto hosts =
        std::count_if(_request.headers.begin(), _request.headers.end(),
                      [](const auto& header) { return lower(header.first) == "host"; });
    if (hosts > 1) {
        _send_error(400, "Request refused: more than one Host header");
        return;
    }
    // A page elsewhere can make the browser resolve its own name to 127.0.0.1 (DNS rebinding);
    // the Host it sends then names that site, not this server.
    if (!_host_is_ours()) {
        _send_error(403, "Request refused: unknown host");
        return;
    }
    if (_request.method == "GET") {
        do_GET();
    } else if (_request.method == "POST") {
        do_POST();
    } else {
        _send_404();  // the server answers other methods itself; never reached
    }
}

void CallbackHandler::do_GET() {
    const std::string& target = _request.target;
    if (target.starts_with("/auth/callback")) {
        _send_callback_page();
    } else if (target.starts_with("/auth/tokens") || target.starts_with("/auth/exchange")) {
        // The page posts; a GET can be made by any page (an image, a link) with no checks.
        _connection.send_reply(
            405, with_header(JSON_HEADERS, "Allow", "POST"),
            to_json_text(Json{{"error", "Method not allowed"}}, JsonLayout::SPACED));
    } else {
        _send_404();
    }
}

void CallbackHandler::do_POST() {
    const std::string& target = _request.target;
    if (target.starts_with("/auth/exchange")) {
        _handle_code_exchange();
    } else if (target.starts_with("/auth/tokens")) {
        _refuse_token_submission();
    } else {
        _send_404();
    }
}

void CallbackHandler::_send_callback_page() {
    _connection.send_reply(200, PAGE_HEADERS, CallbackTemplate::get_callback_html());
}

void CallbackHandler::_handle_code_exchange() {
    auto body = _read_json_object();
    if (!body) return;
    std::string code = string_member(*body, "code");
    body.reset();
    if (code.empty() || !auth_callback) {
        _send_error(400, "No code provided");
    } else {
        _complete_sign_in(code);
    }
    wipe(code);
}

void CallbackHandler::_refuse_token_submission() {
    // The client always asks for the PKCE flow, which brings back a code. A token pair in the
    // page's address can only have been put there by someone else, for an account of theirs:
    // taking it would sign the user in as them.
    _send_error(403, "Sign-in with tokens is not accepted");
}

void CallbackHandler::_complete_sign_in(const std::string& code) {
    AuthCallbackOutcome outcome;
    try {
        outcome = auth_callback(code, std::string());
    } catch (const std::exception& e) {
        outcome = {false, e.what()};
    } catch (...) {
        outcome = {false, "Sign-in failed"};
    }
    if (outcome.success) {
        _send_json_response(200, Json{{"status", "success"}});
    } else {
        _send_error(500, outcome.error.empty() ? "Sign-in failed" : outcome.error);
    }
}

std::optional<Json> CallbackHandler::_read_json_object() {
    // Only the page served from this server may post: a browser sends no Origin for some
    // same-origin requests and exactly one of these for the page at localhost or 127.0.0.1.
    const auto origin = _request.header("Origin");
    const std::string port = std::to_string(_port);
    if (origin && *origin != "http://localhost:" + port && *origin != "http://127.0.0.1:" + port) {
        _send_error(403, "Request refused: foreign origin");
        return std::nullopt;
    }
    // A JSON content type cannot be sent cross-site without a CORS preflight, which this
    // server never grants; form and text posts can, so they are refused.
    const std::string content_type = lower(_request.header("Content-Type").value_or(""));
    if (trimmed(content_type.substr(0, content_type.find(';'))) != "application/json") {
        _send_error(403, "Request refused: Content-Type must be application/json");
        return std::nullopt;
    }

    const std::string length_text = _request.header("Content-Length").value_or("0");
    if (length_text.empty() || length_text.size() > 12 ||
        !std::all_of(length_text.begin(), length_text.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        _send_error(500, "Invalid Content-Length header");
        return std::nullopt;
    }
    std::string body;
    switch (_connection.read_body(std::stoull(length_text), body)) {
        case BodyStatus::TOO_LARGE:
            _send_error(413, "Request body too large");
            return std::nullopt;
        case BodyStatus::TIMED_OUT:
            _send_error(408, "Request body incomplete");
            return std::nullopt;
        case BodyStatus::OK:
            break;
    }
    std::optional<Json> parsed;
    if (!is_valid_utf8(body)) {
        _send_error(500, "Request body is not valid UTF-8");
    } else {
        try {
            parsed = parse_json_text(body);
        } catch (const std::exception&) {
            _send_error(400, "Invalid JSON");
        }
        if (parsed && !parsed->is_object()) {
            parsed.reset();
            _send_error(500, "Request body is not a JSON object");
        }
    }
    wipe(body);
    return parsed;
}

bool CallbackHandler::_host_is_ours() const {
    const std::string host = lower(_request.header("Host").value_or(""));
    const std::string port = std::to_string(_port);
    return host == "localhost:" + port || host == "127.0.0.1:" + port;
}

void CallbackHandler::_send_json_response(int status_code, const Json& data) {
    std::string body;
    try {
        body = to_json_text(data, JsonLayout::SPACED);
    } catch (const std::exception&) {
        // The page waits for an answer; it gets one even when the text cannot be written.
        status_code = 500;
        body = R"({"error": "Sign-in failed"})";
    }
    _connection.send_reply(status_code, JSON_HEADERS, body);
}

void CallbackHandler::_send_error(int status_code, const std::string& message) {
    _send_json_response(status_code, Json{{"error", with_invalid_utf8_replaced(message)}});
}

void CallbackHandler::_send_404() {
    _connection.send_reply(404, {{"Content-type", "text/plain"}}, "Not Found");
}

}  // namespace wrenfold
