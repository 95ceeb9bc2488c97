/*
 * Reads one HTTP request from a loopback socket and writes one HTTP/1.0 reply to it. Bytes collect
 * in the connection's buffer through _fill, which waits on the socket only until the connection's
 * deadline. read_head strips leading blank lines, waits for the empty line that ends the head,
 * then parses the request line and headers. read_body then takes the body from what remains in the
 * buffer. request_progress applies the same head rules and the Content-Length check to bytes
 * gathered elsewhere, so a caller can tell when enough has arrived to build a connection. Read
 * buffers and receive chunks are wiped with OPENSSL_cleanse.
 */
#include "auth/loopback_http.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <tuple>

#include "net/http_client.h"
#include "platform/sockets.h"

namespace wrenfold {
namespace {

constexpr std::string_view SERVER_SOFTWARE = "WrenfoldCallback/1.0";
// Writing a reply to a client that does not read must not hold the server either.
constexpr std::chrono::milliseconds SEND_TIMEOUT{5000};

// Accepts ASCII letters and digits plus the HTTP token punctuation; the cast keeps std::isalnum
// defined for bytes above 0x7f, which are negative as plain char on many platforms.
bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is no token, so an empty method or a header line starting with ':' is refused.
bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// Strips only spaces and tabs, the optional whitespace around a header value; other control bytes
// stay.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Different lengths fail at once; otherwise bytes are compared after tolower, so "content-length"
// matches "Content-Length".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Splits the head (without its terminating empty line) into lines ending in LF or CR LF.
std::vector<std::string_view> split_lines(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        // The last line may lack a newline because the head is cut before its terminator: npos
        // makes substr take the rest, and the loop ends. For example, "GET / HTTP/1.1\r\nHost: x"
        // gives "GET / HTTP/1.1" and "Host: x".
        const auto end = head.find('\n');
        std::string_view line = head.substr(0, end);
        // Only one trailing CR is removed; a bare CR elsewhere stays in the line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 1);
    }
    return lines;
}

// Splits at the first and last space, so the target is everything between them and a line with
// fewer than two spaces fails. For example, "GET /a b HTTP/1.1" yields the target "/a b", which
// the control-byte check then refuses.
bool parse_request_line(std::string_view line, LoopbackRequest& request) {
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    if (first == std::string_view::npos || first == last) return false;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, last - first - 1);
    const std::string_view version = line.substr(last + 1);
    if (!is_token(method) || target.empty()) return false;
    for (const char c : target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    // The version must be exactly "HTTP/" digit "." digit, eight bytes; "HTTP/2" and "HTTP/10.0"
    // fail on size.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" ||
        !std::isdigit(static_cast<unsigned char>(version[5])) || version[6] != '.' ||
        !std::isdigit(static_cast<unsigned char>(version[7]))) {
        return false;
    }
    request.method = std::string(method);
    request.version = std::string(version);
    // "//evil/path" would read as a network path to some URL routines; serve it as "/evil/path".
    std::string_view path = target;
    while (path.size() > 1 && path[0] == '/' && path[1] == '/') path.remove_prefix(1);
    request.target = std::string(path);
    return true;
}

// Where the head ends (the index of its terminating empty line) and that line's length; npos
// when it has not arrived.
std::pair<std::size_t, std::size_t> find_head_end(std::string_view text) {
    // Whichever terminator comes first wins. "A\r\n\r\n" gives {1, 4}, and "A\n\nB\r\n\r\n" gives
    // {1, 2}. Callers use the second value only when the first is not npos.
    const auto crlf = text.find("\r\n\r\n");
    const auto lf = text.find("\n\n");
    if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
        return {crlf, 4};
    }
    return {lf, 2};
}

// The length of the empty lines before the request line, which HTTP/1.1 allows and ignores.
std::size_t leading_blank_lines(std::string_view text) {
    // Stops at the first byte that starts no blank line, so a lone "\r" is kept. For example,
    // "\r\n\nGET" gives 3.
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.substr(at).starts_with("\r\n")) {
            at += 2;
        } else if (text[at] == '\n') {
            at += 1;
        } else {
            break;
        }
    }
    return at;
}

}  // namespace

RequestProgress request_progress(std::string_view received, std::size_t max_head_bytes,
                                 std::size_t max_body_bytes) {
    received.remove_prefix(leading_blank_lines(received));
    const auto [head_end, separator] = find_head_end(received);
    // With no terminator yet, more than max_head_bytes already means the answer can only be 431,
    // so nothing more is awaited.
    if (head_end == std::string_view::npos) {
        return received.size() > max_head_bytes ? RequestProgress::COMPLETE
                                                : RequestProgress::INCOMPLETE;
    }
    // head_end counts the bytes before the terminator, the same measure read_head checks against
    // its cap.
    if (head_end > max_head_bytes) return RequestProgress::COMPLETE;
    const auto lines = split_lines(received.substr(0, head_end));
    // Index 1 skips the request line. Lines without a colon are skipped here and left for
    // read_head to refuse. Only the first Content-Length line decides, because the loop returns on
    // it.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos ||
            !equals_ignoring_case(lines[i].substr(0, colon), "Content-Length")) {
            continue;
        }
        const std::string_view value = trim(lines[i].substr(colon + 1));
        // At most 12 digits keeps the value under 10^12, so stoull cannot throw out_of_range. A
        // sign or an inner space fails the all-digits check.
        if (value.empty() || value.size() > 12 ||
            !std::all_of(value.begin(), value.end(),
                         [](unsigned char c) { return std::isdigit(c) != 0; })) {
            return RequestProgress::COMPLETE;
        }
        const std::size_t length = std::stoull(std::string(value));
        if (length > max_body_bytes) return RequestProgress::COMPLETE;
        // Body bytes are counted after the terminator. With head_end 40, separator 4 and 54 bytes
        // received, 10 bytes are here, so a length of 10 is complete and 11 is not.
        return received.size() - head_end - separator >= length ? RequestProgress::COMPLETE
                                                                : RequestProgress::HEAD_COMPLETE;
    }
    // A head without Content-Length is a whole request.
    return RequestProgress::COMPLETE;
}

std::optional<std::string> LoopbackRequest::header(std::string_view name) const {
    // The scan runs in received order, so with duplicate headers the first one wins; values were
    // trimmed when they were stored.
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_case(key, name)) return value;
    }
    return std::nullopt;
}

LoopbackConnection::LoopbackConnection(platform::TcpConnection& socket,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::string received, std::size_t max_head_bytes,
                                       std::size_t max_body_bytes)
    : _socket(socket),
      _deadline(deadline),
      _max_head_bytes(max_head_bytes),
      _max_body_bytes(max_body_bytes),
      _buffer(std::move(received)) {}

// Wipes whatever is left in the buffer, including body bytes beyond the announced length.
LoopbackConnection::~LoopbackConnection() { wipe_secret(_buffer); }

void wipe_secret(std::string& secret) {
    // Growing to capacity brings bytes left behind by earlier erases (such as the head read_head
    // removed) into range, so the cleanse covers them too.
    secret.resize(secret.capacity());
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

bool LoopbackConnection::_fill() {
    // Time left is measured against the one deadline on each call, so the deadline bounds all
    // reads together, not each read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        _deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        _timed_out = true;
        return false;
    }
    std::array<char, 4096> chunk{};
    const platform::IoResult result = _socket.receive(chunk.data(), chunk.size(), left);
    if (result.status == platform::IoStatus::OK) {
        _buffer.append(chunk.data(), result.bytes);
        // The stack chunk is cleansed after copying, so only _buffer holds the received bytes.
        OPENSSL_cleanse(chunk.data(), result.bytes);
        return true;
    }
    // A close or an error leaves _timed_out false; read_body uses this to tell an early close from
    // a deadline that ran out.
    _timed_out = result.status == platform::IoStatus::TIMED_OUT;
    return false;
}

HeadStatus LoopbackConnection::read_head(LoopbackRequest& request) {
    std::size_t head_end = std::string::npos;
    std::size_t separator = 0;
    for (;;) {
        // Empty lines before the request line are allowed (and ignored) by HTTP/1.1.
        _buffer.erase(0, leading_blank_lines(_buffer));
        std::tie(head_end, separator) = find_head_end(_buffer);
        if (head_end != std::string::npos) break;
        // Without a terminator, more than the cap is TOO_LARGE. Otherwise a failed _fill (deadline
        // or close) is SILENT, even when part of a head came.
        if (_buffer.size() > _max_head_bytes) return HeadStatus::TOO_LARGE;
        if (!_fill()) return HeadStatus::SILENT;
    }
    if (head_end > _max_head_bytes) return HeadStatus::TOO_LARGE;

    // The head is copied, so the views from split_lines stay valid after the erase. From here on
    // the buffer holds only body bytes.
    const std::string head = _buffer.substr(0, head_end);
    _buffer.erase(0, head_end + separator);
    const auto lines = split_lines(head);
    if (lines.empty() || !parse_request_line(lines.front(), request)) return HeadStatus::MALFORMED;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto colon = line.find(':');
        // The name must be a token right up to the colon, so "Host : x" is malformed.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
            return HeadStatus::MALFORMED;  // also folded continuation lines, which start blank
        }
        // Names are kept as sent and values trimmed; duplicate headers are kept in order.
        request.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim(line.substr(colon + 1))));
    }
    return HeadStatus::OK;
}

BodyStatus LoopbackConnection::read_body(std::size_t length, std::string& body) {
    if (length > _max_body_bytes) return BodyStatus::TOO_LARGE;
    // Bytes that arrived with the head are used first; the socket is read only for the rest.
    while (_buffer.size() < length) {
        if (!_fill()) {
            if (_timed_out) return BodyStatus::TIMED_OUT;
            break;  // the client closed early: what came is the body
        }
    }
    // At most `length` bytes are taken. Extra bytes stay in _buffer until the destructor wipes
    // them.
    body.assign(_buffer, 0, std::min(length, _buffer.size()));
    _buffer.erase(0, body.size());
    return BodyStatus::OK;
}

bool LoopbackConnection::send_reply(int status, const HeaderList& headers, std::string_view body) {
    if (_replied) return false;
    // Set before writing, so a send that fails still blocks a second reply.
    _replied = true;
    std::string out =
        "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
    out += "Server: " + std::string(SERVER_SOFTWARE) + "\r\n";
    out += "Date: " + http_date_now() + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    out.append(body);
    // The send is bounded by SEND_TIMEOUT, independent of the request deadline.
    return _socket.send_all(out, SEND_TIMEOUT);
}

std::string_view reason_phrase(int status) {
    const std::string_view phrase = standard_reason_phrase(status);
    return phrase.empty() ? std::string_view("Unknown") : phrase;
}

std::string http_date_now() {
    using namespace std::chrono;
    // Truncated to whole seconds; system_clock counts UTC, which an HTTP date requires.
    const auto now = floor<seconds>(system_clock::now());
    // floor<days> gives midnight, so now - day is a time of day under 24 hours, as hh_mm_ss needs.
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    static constexpr std::array<const char*, 7> WEEKDAYS{"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    // c_encoding gives 0 for Sunday, matching WEEKDAYS, and months 1 to 12 index MONTHS after
    // subtracting 1. With a four-digit year the text is 29 characters, well within 40.
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  WEEKDAYS[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                  MONTHS[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

}  // namespace wrenfold
