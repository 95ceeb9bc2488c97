#pragma once

// A raw HTTP client for tests of the loopback callback server: sends bytes exactly as given
// and reads the reply until the server closes the connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sockets.h"

namespace wrenfold::testing {

struct RawReply {
    std::string raw;  // everything received
    std::string status_line;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The server ended the connection (closed or reset it); false when the reader's own limit
    // ran out first.
    bool closed = false;

    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) return value;
        }
        return std::nullopt;
    }
};

inline RawReply parse_reply(std::string raw) {
    RawReply reply;
    reply.raw = std::move(raw);
    const auto head_end = reply.raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return reply;
    reply.body = reply.raw.substr(head_end + 4);
    std::string head = reply.raw.substr(0, head_end);
    std::size_t at = 0;
    bool first = true;
    while (at <= head.size()) {
        auto end = head.find("\r\n", at);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(at, end - at);
        if (first) {
            reply.status_line = line;
            if (line.size() >= 12) reply.status = std::stoi(line.substr(9, 3));
            first = false;
        } else if (const auto colon = line.find(": "); colon != std::string::npos) {
            reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        at = end + 2;
    }
    return reply;
}

// A connected client socket, closed by the destructor.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~RawClient() {
        if (_fd >= 0) ::close(_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return _fd >= 0; }
    int fd() const { return _fd; }

    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads until the server closes (or `limit` passes, a guard against a hanging test; the
    // reply's `closed` tells the two apart).
    RawReply read_reply(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::string raw;
        bool closed = false;
        char buffer[8192];
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            raw.append(buffer, static_cast<std::size_t>(n));
        }
        RawReply reply = parse_reply(std::move(raw));
        reply.closed = closed;
        return reply;
    }

private:
    int _fd = -1;
};

inline RawReply raw_exchange(std::uint16_t port, const std::string& bytes) {
    RawClient client(port);
    if (!client.connected() || !client.send(bytes)) return {};
    return client.read_reply();
}

// A port that was free a moment ago (the system's choice for port 0).
inline std::uint16_t free_port() {
    platform::SocketError error;
    auto listener = platform::listen_tcp("127.0.0.1", 0, error);
    const std::uint16_t port = listener ? listener->port() : 0;
    if (listener) listener->close();
    return port;
}

}  // namespace wrenfold::testing
