#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold {

// The one HTTP client of the program (sign-in, transcription, release check), on libcurl.
// Calls block and may be made from any thread at the same time; each call uses its own handle.
// TLS certificates and host names are always verified (there is no switch to turn that off),
// redirects are never followed (a 3xx comes back as it is; callers treat it as a failure), and
// no error text ever carries a header, a body or a URL query (they may hold tokens or codes).

struct HttpHeader {
    std::string name;
    std::string value;
};

// One part of a multipart/form-data body. Parts are sent in the order given.
struct MultipartPart {
    std::string name;
    std::string data;
    std::optional<std::string> filename;      // adds filename="..." to the part's disposition
    std::optional<std::string> content_type;  // e.g. "audio/wav"; none means no Content-Type line
};

struct HttpTimeouts {
    // Longest wait for the TCP (and TLS) connection to be set up.
    std::chrono::milliseconds connect{10'000};
    // Longest time in which no byte moves in either direction once connected: a silent server
    // ends the call after this long, a slow but steady one does not.
    std::chrono::milliseconds read{30'000};
};

struct HttpRequest {
    std::string method = "GET";  // GET, POST, PUT, PATCH, DELETE, HEAD
    std::string url;
    std::vector<HttpHeader> headers;
    // Raw body, sent as it stands with `content_type` (when not empty). Ignored when `parts` is
    // not empty. A POST/PUT/PATCH with an empty body sends "Content-Length: 0".
    std::string body;
    std::string content_type;
    // Non-empty: the body is multipart/form-data made of these parts (libcurl picks the boundary).
    std::vector<MultipartPart> parts;
    HttpTimeouts timeouts;
    // Optional: set to true from another thread to abandon the call (reported as CANCELLED).
    const std::atomic<bool>* cancel = nullptr;

    // A request whose body is JSON text ("application/json").
    static HttpRequest json(std::string method, std::string url, std::string json_text);
};

enum class HttpError {
    NONE,               // a response arrived (any status, including 3xx, 4xx and 5xx)
    COULD_NOT_CONNECT,  // name not resolved, connection refused or unreachable
    CONNECTION_LOST,    // the connection broke before a whole response arrived
    TIMED_OUT,          // connect or read time-out
    TLS,                // certificate or TLS handshake failure
    CANCELLED,          // HttpRequest::cancel was set
    OTHER,              // bad URL, unsupported protocol, malformed reply, local failure
};

struct HttpResponse {
    HttpError error = HttpError::NONE;
    std::string error_text;  // readable, for logs and messages; empty when error == NONE
    long status = 0;         // HTTP status code; 0 when no response arrived
    std::string reason;      // reason phrase ("OK"); the standard one when the server sent none
    std::vector<HttpHeader> headers;  // of the final response, in arrival order
    std::string body;

    // A response arrived (whatever its status).
    bool received() const noexcept { return error == HttpError::NONE; }
    // A response arrived with a 2xx status.
    bool is_success() const noexcept { return received() && status >= 200 && status < 300; }
    // "Could not reach": no connection, a broken connection, a time-out, or a TLS failure.
    bool is_network_failure() const noexcept {
        return error == HttpError::COULD_NOT_CONNECT || error == HttpError::CONNECTION_LOST ||
               error == HttpError::TIMED_OUT || error == HttpError::TLS;
    }
    // First header of that name, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
public:
    // Initialises libcurl for the process on first use (once, thread-safe).
    HttpClient();

    // Never throws for transport failures; they come back in HttpResponse::error.
    HttpResponse send(const HttpRequest& request) const;
};

// The standard reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view standard_reason_phrase(long status) noexcept;

}  // namespace wrenfold
