#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// A small shim over BSD sockets and Winsock: just what a loopback HTTP server needs. IPv4 TCP
// only. Nothing here logs; failures come back as values with the system's error text.
namespace wrenfold::platform {

struct SocketError {
    int code = 0;                 // errno / WSAGetLastError() right after the failing call
    std::string text;             // "bind: Address already in use"
    bool address_in_use = false;  // EADDRINUSE / WSAEADDRINUSE / WSAEACCES from bind
};

enum class IoStatus {
    OK,         // bytes moved
    CLOSED,     // the peer closed its side (receive gave 0 bytes)
    TIMED_OUT,  // nothing arrived within the time given
    FAILED,     // any other error (reset, closed locally, ...)
};

struct IoResult {
    IoStatus status = IoStatus::FAILED;
    std::size_t bytes = 0;
};

// One accepted connection. Owns its socket; closed by the destructor.
class TcpConnection {
public:
    virtual ~TcpConnection() = default;
    // Waits at most `timeout` for data, then reads what is there (at most `capacity` bytes).
    virtual IoResult receive(char* buffer, std::size_t capacity,
                             std::chrono::milliseconds timeout) = 0;
    // Writes all of `data`, waiting at most `timeout` in all. Writing to a connection the peer
    // has closed fails; it never raises SIGPIPE.
    virtual bool send_all(std::string_view data, std::chrono::milliseconds timeout) = 0;
    // Ends both directions and closes the socket; later calls fail. Idempotent.
    virtual void shutdown_and_close() = 0;
    // "127.0.0.1:53211", for diagnostics.
    virtual std::string peer_address() const = 0;
};

enum class AcceptStatus {
    ACCEPTED,
    TIMED_OUT,  // no connection within the time given
    CLOSED,     // close() was called (before or during the wait)
    FAILED,     // the listening socket failed; see `error`
};

struct AcceptResult {
    AcceptStatus status = AcceptStatus::FAILED;
    std::unique_ptr<TcpConnection> connection;
    SocketError error;
};

// A listening socket. On Windows it is bound with SO_EXCLUSIVEADDRUSE (never SO_REUSEADDR,
// which there lets another process bind the same port); elsewhere with SO_REUSEADDR, which only
// allows reuse of connections in TIME_WAIT.
class TcpListener {
public:
    virtual ~TcpListener() = default;
    // Waits at most `timeout` for a connection. One thread waits at a time.
    virtual AcceptResult accept(std::chrono::milliseconds timeout) = 0;
    // Closes the socket from any thread: a wait in progress ends at once (CLOSED) and has let go
    // of the socket before it is closed, so the port is free when close() returns. Idempotent.
    virtual void close() = 0;
    virtual std::uint16_t port() const = 0;  // the bound port (useful after binding port 0)
};

// Binds `ipv4_host` ("127.0.0.1"; "localhost" is taken as 127.0.0.1) and `port` (0: any free
// port) and listens. Null with `error` filled when any step fails; nothing stays bound then.
std::unique_ptr<TcpListener> listen_tcp(const std::string& ipv4_host, std::uint16_t port,
                                        SocketError& error);

// True when a bind of (`ipv4_host`, `port`) with the options of listen_tcp succeeds now. Leaves
// nothing bound (the test socket is never set listening).
bool is_tcp_port_free(const std::string& ipv4_host, std::uint16_t port);

// Names the calling thread (a server's serving thread) for debuggers and crash reports. Best
// effort: where the system caps the length (15 bytes on Linux) the name is cut short.
void name_current_thread(const std::string& name);

}  // namespace wrenfold::platform
