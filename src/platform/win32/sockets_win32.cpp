// Winsock 2.
#include "platform/sockets.h"

// winsock2.h must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/win32/win32_errors.h"

namespace wrenfold::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Closing: input still arriving is read away until the client has been quiet this long.
constexpr std::chrono::milliseconds DRAIN_QUIET{20};

// WSAStartup once per process; never undone (sockets may be used until the process ends).
bool winsock_ready() {
    // A function-local static is initialised once even under concurrent first calls. A failed
    // startup is cached as false too, so later calls do not retry it.
    static const bool ready = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// When the system has no text for a code, the result falls back to the number, e.g. "error 12345".
std::string error_text(int code) {
    std::string text = system_message(static_cast<DWORD>(code));
    return text.empty() ? "error " + std::to_string(code) : text;
}

// Must run directly after the failing call, because WSAGetLastError is per thread and is
// overwritten by later socket calls.
SocketError last_error(const char* what) {
    const int code = ::WSAGetLastError();
    SocketError error;
    error.code = code;
    error.text = std::string(what) + ": " + error_text(code);
    // Under SO_EXCLUSIVEADDRUSE a port held by another socket is reported as WSAEACCES.
    error.address_in_use = code == WSAEADDRINUSE || code == WSAEACCES;
    return error;
}

// Negative durations become 0, which makes the poll return at once, and anything above a day is
// capped at 86,400,000 ms so it fits in an int. The poll is therefore never given an infinite
// wait.
int poll_timeout_ms(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::clamp<long long>(timeout.count(), 0, 24LL * 3600 * 1000));
}

void set_nonblocking(SOCKET s) {
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
}

// Tries three things in order: the literal "localhost" maps to loopback with no lookup, then a
// dotted IPv4 literal, then a name lookup limited to IPv4 that takes the first result.
bool resolve_ipv4(const std::string& host, in_addr& out) {
    if (host == "localhost") {
        out.s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    if (::inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return true;
}

SOCKET new_socket(int type, int protocol) {
    // Not inherited, so a browser or helper started by the client never keeps the port open.
    return ::WSASocketW(AF_INET, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Returns a socket that is bound but not yet listening, shared by listen_tcp and the port check.
// Port 0 lets the system pick. The socket is closed on every failure path, with the reason left in
// error.
SOCKET bound_socket(const std::string& host, std::uint16_t port, SocketError& error) {
    if (!winsock_ready()) {
        // Code 0 marks errors that do not come from the system, and false means the port is not
        // reported as in use.
        error = SocketError{0, "Winsock could not be initialised", false};
        return INVALID_SOCKET;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (!resolve_ipv4(host, address.sin_addr)) {
        error = SocketError{0, "cannot resolve '" + host + "' to an IPv4 address", false};
        return INVALID_SOCKET;
    }
    const SOCKET s = new_socket(SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        error = last_error("socket");
        return INVALID_SOCKET;
    }
    // SO_REUSEADDR on Windows would let another process bind the very same port and take the
    // browser's callback; exclusive use refuses that.
    const BOOL on = TRUE;
    if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0) {
        error = last_error("setsockopt(SO_EXCLUSIVEADDRUSE)");
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = last_error("bind");
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

class WinConnection final : public TcpConnection {
public:
    WinConnection(SOCKET s, std::string peer) : _s(s), _peer(std::move(peer)) {}
    ~WinConnection() override { shutdown_and_close(); }

    IoResult receive(char* buffer, std::size_t capacity,
                     std::chrono::milliseconds timeout) override {
        // After shutdown_and_close the handle is INVALID_SOCKET, so a later call fails here
        // instead of using a closed handle.
        if (_s == INVALID_SOCKET) return {IoStatus::FAILED, 0};
        const auto deadline = Clock::now() + timeout;
        // recv takes an int length, so a request is capped at 2^30 bytes.
        const int want = static_cast<int>(std::min<std::size_t>(capacity, 1 << 30));
        for (;;) {
            // The socket is non-blocking, so recv is tried first and polling happens only on
            // WSAEWOULDBLOCK. For example, with a 100 ms timeout and no data, the poll waits about
            // 100 ms, returns 0, and the result is TIMED_OUT.
            const int n = ::recv(_s, buffer, want, 0);
            if (n > 0) return {IoStatus::OK, static_cast<std::size_t>(n)};
            // 0 is the peer's orderly shutdown of its sending side.
            if (n == 0) return {IoStatus::CLOSED, 0};
            if (::WSAGetLastError() != WSAEWOULDBLOCK) return {IoStatus::FAILED, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return {IoStatus::TIMED_OUT, 0};
            WSAPOLLFD p{_s, POLLRDNORM, 0};
            const int ready = ::WSAPoll(&p, 1, poll_timeout_ms(left));
            if (ready < 0) return {IoStatus::FAILED, 0};
            // A positive result loops back to recv. If recv still reports WSAEWOULDBLOCK, the next
            // pass polls again with the time that is left.
            if (ready == 0) return {IoStatus::TIMED_OUT, 0};
        }
    }

    // One deadline covers all chunks. Each send is capped at 1 MiB to fit its int length, and
    // partial sends just drop what went out and continue. A 3 MiB buffer takes at least three
    // sends. On false, whatever was already sent stays sent.
    bool send_all(std::string_view data, std::chrono::milliseconds timeout) override {
        if (_s == INVALID_SOCKET) return false;
        const auto deadline = Clock::now() + timeout;
        while (!data.empty()) {
            const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
            const int n = ::send(_s, data.data(), chunk, 0);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            WSAPOLLFD p{_s, POLLWRNORM, 0};
            // A poll that times out (0) and a failed poll (negative) both end the send with false.
            if (::WSAPoll(&p, 1, poll_timeout_ms(left)) <= 0) return false;
        }
        return true;
    }

    // The drain is bounded twice, by 250 ms overall and by 256 KiB read. Each wait lasts at most
    // DRAIN_QUIET, so a silent client costs one 20 ms poll before the socket closes.
    void shutdown_and_close() override {
        if (_s == INVALID_SOCKET) return;
        // As on POSIX: end our side and read away late input so the reply is not reset.
        ::shutdown(_s, SD_SEND);
        char sink[4096];
        std::size_t drained = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(250);
        while (drained < 256 * 1024) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            WSAPOLLFD p{_s, POLLRDNORM, 0};
            if (::WSAPoll(&p, 1, poll_timeout_ms(std::min(left, DRAIN_QUIET))) <= 0) break;
            const int n = ::recv(_s, sink, sizeof sink, 0);
            // 0 means the peer has closed as well, and a negative value is an error; both end the
            // drain.
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
        ::closesocket(_s);
        // Marks the connection closed so the destructor and later calls do nothing.
        _s = INVALID_SOCKET;
    }

    std::string peer_address() const override { return _peer; }

private:
    SOCKET _s;
    std::string _peer;
};

// The wait for a connection polls the listening socket together with a loopback UDP socket;
// close() sends that socket one datagram to end a wait in progress.
class WinListener final : public TcpListener {
public:
    // Takes both sockets. _s is closed by close(), but _wake only by the destructor, because
    // close() still sends through _wake while an accept is in progress.
    WinListener(SOCKET s, SOCKET wake, std::uint16_t port) : _s(s), _wake(wake), _port(port) {}
    ~WinListener() override {
        close();
        ::closesocket(_wake);
    }

    // _waiting is set under the lock before polling so close() knows it must wake this wait. The
    // poll itself runs unlocked so close() can take the mutex meanwhile.
    AcceptResult accept(std::chrono::milliseconds timeout) override {
        AcceptResult result;
        {
            std::lock_guard lock(_mutex);
            if (_closed) {
                result.status = AcceptStatus::CLOSED;
                return result;
            }
            _waiting = true;
        }
        WSAPOLLFD fds[2] = {{_s, POLLRDNORM, 0}, {_wake, POLLRDNORM, 0}};
        const int ready = ::WSAPoll(fds, 2, poll_timeout_ms(timeout));
        // The poll error is captured before locking, since later calls could overwrite the
        // thread's last socket error.
        const SocketError poll_error = ready < 0 ? last_error("WSAPoll") : SocketError{};

        std::unique_lock lock(_mutex);
        _waiting = false;
        // Releases a close() that is blocked until this wait has left WSAPoll, so _s is never
        // closed while it is still being polled.
        _wait_done.notify_all();
        // Closed takes precedence over any readiness that was seen, including the readiness caused
        // by the wake datagram itself.
        if (_closed) {
            result.status = AcceptStatus::CLOSED;
        } else if (ready < 0) {
            result.error = poll_error;
        } else if (ready == 0 || !(fds[0].revents & POLLRDNORM)) {
            const bool failed = fds[0].revents & (POLLERR | POLLNVAL);
            result.status = failed ? AcceptStatus::FAILED : AcceptStatus::TIMED_OUT;
            if (failed) result.error = {0, "listening socket failed", false};
        } else {
            sockaddr_in peer{};
            int length = sizeof peer;
            const SOCKET c = ::accept(_s, reinterpret_cast<sockaddr*>(&peer), &length);
            if (c != INVALID_SOCKET) {
                // Accepted sockets are made non-blocking so receive and send_all use their poll
                // loops. Inheritance is cleared so child processes do not hold the connection.
                set_nonblocking(c);
                ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
                char text[INET_ADDRSTRLEN] = "?";
                ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
                result.status = AcceptStatus::ACCEPTED;
                result.connection = std::make_unique<WinConnection>(
                    c, std::string(text) + ":" + std::to_string(ntohs(peer.sin_port)));
            } else {
                const int code = ::WSAGetLastError();
                if (code == WSAEWOULDBLOCK || code == WSAECONNRESET || code == WSAEINTR ||
                    code == WSAEMFILE || code == WSAENOBUFS) {
                    // These codes are reported as a timeout so the caller's accept loop simply
                    // waits again.
                    result.status = AcceptStatus::TIMED_OUT;  // transient; the next wait retries
                } else {
                    ::WSASetLastError(code);
                    result.error = last_error("accept");
                }
            }
        }
        return result;
    }

    // Can be called more than once. If an accept is inside WSAPoll, close sends one byte to the
    // wake socket's own address so the poll returns. It then waits, with the mutex released, until
    // accept has cleared _waiting, and only after that closes the listening socket.
    void close() override {
        std::unique_lock lock(_mutex);
        if (_closed) return;
        _closed = true;
        if (_waiting) {
            sockaddr_in self{};
            int length = sizeof self;
            ::getsockname(_wake, reinterpret_cast<sockaddr*>(&self), &length);
            const char byte = 1;
            ::sendto(_wake, &byte, 1, 0, reinterpret_cast<sockaddr*>(&self), length);
            _wait_done.wait(lock, [this] { return !_waiting; });
        }
        ::closesocket(_s);
        _s = INVALID_SOCKET;
    }

    std::uint16_t port() const override { return _port; }

private:
    std::mutex _mutex;
    std::condition_variable _wait_done;
    bool _waiting = false;
    bool _closed = false;
    SOCKET _s;
    SOCKET _wake;
    std::uint16_t _port;
};

}  // namespace

// Binds, listens, switches to non-blocking, then reads back the bound address so a requested port
// 0 reports the real port. It then creates the wake UDP socket on a loopback port of the system's
// choosing. Any failure after the bind closes every socket made so far and returns nullptr.
std::unique_ptr<TcpListener> listen_tcp(const std::string& ipv4_host, std::uint16_t port,
                                        SocketError& error) {
    const SOCKET s = bound_socket(ipv4_host, port, error);
    if (s == INVALID_SOCKET) return nullptr;
    if (::listen(s, SOMAXCONN) != 0) {
        error = last_error("listen");
        ::closesocket(s);
        return nullptr;
    }
    set_nonblocking(s);
    sockaddr_in bound{};
    int length = sizeof bound;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length);

    const SOCKET wake = new_socket(SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (wake == INVALID_SOCKET ||
        ::bind(wake, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) {
        error = last_error("wake socket");
        if (wake != INVALID_SOCKET) ::closesocket(wake);
        ::closesocket(s);
        return nullptr;
    }
    set_nonblocking(wake);
    return std::make_unique<WinListener>(s, wake, ntohs(bound.sin_port));
}

// Tries an exclusive bind and releases it at once. Any failure counts as not free, including a
// host that cannot be resolved.
bool is_tcp_port_free(const std::string& ipv4_host, std::uint16_t port) {
    SocketError error;
    const SOCKET s = bound_socket(ipv4_host, port, error);
    if (s == INVALID_SOCKET) return false;
    ::closesocket(s);
    return true;
}

void name_current_thread(const std::string& name) {
    // SetThreadDescription exists from Windows 10 1607 on; older systems simply keep no name.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // SetThreadDescription is looked up at run time, so the program still starts on systems whose
    // kernel32 lacks it.
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return;
    const FARPROC found = ::GetProcAddress(kernel, "SetThreadDescription");
    if (found == nullptr) return;
    // Through void(*)(), the one pointer type any function pointer converts to without a warning.
    const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(found));
    const std::wstring wide(name.begin(), name.end());  // thread names here are ASCII
    set(::GetCurrentThread(), wide.c_str());
}

}  // namespace wrenfold::platform
