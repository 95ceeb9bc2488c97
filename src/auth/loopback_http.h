#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wrenfold {

namespace platform {
class TcpConnection;
}

// The request line and headers of one request to the loopback callback server.
struct LoopbackRequest {
    std::string method;   // as sent; case matters ("get" is not GET)
    std::string target;   // path and query as sent, not percent-decoded
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

enum class HeadStatus {
    OK,
    SILENT,     // nothing complete arrived in time, or the client closed: drop without a reply
    MALFORMED,  // 400
    TOO_LARGE,  // 431
};

enum class BodyStatus {
    OK,         // all announced bytes, or fewer when the client closed its side early
    TOO_LARGE,  // announced length over the cap: 413
    TIMED_OUT,  // the request's time ran out: 408
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How far the bytes received on a connection go towards one request.
enum class RequestProgress {
    INCOMPLETE,     // the request head has not all arrived
    HEAD_COMPLETE,  // the head has, the body it announces not yet
    COMPLETE,       // everything needed to answer it is here (also: it can only be refused)
};

// Judges `received` by the rules read_head() and the handler apply: a head within
// `max_head_bytes`, then as many body bytes as its first Content-Length announces. A head that is
// too large, or a length that is no number or over `max_body_bytes`, counts as complete: its
// answer is an error that needs nothing more.
RequestProgress request_progress(std::string_view received, std::size_t max_head_bytes,
                                 std::size_t max_body_bytes);

// One accepted connection of the callback server: reads one request within a deadline and with
// size caps, and writes at most one HTTP/1.0 reply. The connection closes after the reply, so no
// reply carries a length.
class LoopbackConnection {
public:
    // `received`: bytes already read from the socket; the request must be complete by `deadline`.
    LoopbackConnection(platform::TcpConnection& socket,
                       std::chrono::steady_clock::time_point deadline, std::string received,
                       std::size_t max_head_bytes, std::size_t max_body_bytes);
    // Wipes what was read: requests carry codes and tokens.
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    HeadStatus read_head(LoopbackRequest& request);
    BodyStatus read_body(std::size_t length, std::string& body);

    // Status line ("HTTP/1.0 200 OK"), "Server", "Date", `headers` in order, an empty line and
    // the body. Only the first call writes; false when nothing was written.
    bool send_reply(int status, const HeaderList& headers, std::string_view body);
    bool replied() const { return _replied; }

private:
    // Reads more input into _buffer; false when the deadline passed or the client closed.
    bool _fill();

    platform::TcpConnection& _socket;
    std::chrono::steady_clock::time_point _deadline;
    std::size_t _max_head_bytes;
    std::size_t _max_body_bytes;
    std::string _buffer;  // input read but not yet consumed
    bool _timed_out = false;
    bool _replied = false;
};

// Overwrites the whole buffer of `secret` (not only its current size) and empties it.
void wipe_secret(std::string& secret);

// "OK", "Bad Request", ... ; "Unknown" for a code it does not know.
std::string_view reason_phrase(int status);

// The current time as an HTTP date: "Wed, 16 Dec 2026 23:01:02 GMT".
std::string http_date_now();

}  // namespace wrenfold
