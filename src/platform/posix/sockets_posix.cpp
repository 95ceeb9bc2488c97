// BSD sockets (Linux and other POSIX systems).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/sockets.h"

namespace wrenfold::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Closing: input still arriving is read away until the client has been quiet this long.
constexpr std::chrono::milliseconds DRAIN_QUIET{20};

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;  // a peer that went away must not kill the process
#else
// Where the flag does not exist, send is called with MSG_DONTWAIT alone.
constexpr int SEND_FLAGS = 0;
#endif

// Copies errno before anything else runs, because building the string below could overwrite it.
// The text reads like "bind: Address already in use", and address_in_use is set only for
// EADDRINUSE.
SocketError last_error(const char* what) {
    const int code = errno;
    SocketError error;
    error.code = code;
    error.text = std::string(what) + ": " + std::strerror(code);
    error.address_in_use = code == EADDRINUSE;
    return error;
}

// poll takes an int count of milliseconds. A negative duration becomes 0, which returns at once,
// and anything over a day is capped at 86,400,000, so a huge value can neither overflow the int
// nor turn into -1, which poll treats as waiting forever.
int poll_timeout_ms(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::clamp<long long>(timeout.count(), 0, 24LL * 3600 * 1000));
}

// Adds O_NONBLOCK to the status flags and FD_CLOEXEC to the descriptor flags while keeping the
// flags already set.
void set_nonblocking_cloexec(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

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
    // The list from getaddrinfo is freed only after the first address has been copied out of it.
    out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return true;
}

// Socket made, given its options and bound; -1 with `error` filled otherwise.
int bound_socket(const std::string& host, std::uint16_t port, SocketError& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Resolving before any socket exists means this failure has nothing to close. A code of 0
    // marks an error that carries no errno.
    if (!resolve_ipv4(host, address.sin_addr)) {
        error = SocketError{0, "cannot resolve '" + host + "' to an IPv4 address", false};
        return -1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = last_error("socket");
        return -1;
    }
    const int one = 1;
    // SO_REUSEADDR has to be set before bind to have any effect. It lets the port be bound again
    // while earlier connections sit in TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        error = last_error("setsockopt(SO_REUSEADDR)");
        ::close(fd);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = last_error("bind");
        ::close(fd);
        return -1;
    }
    return fd;
}

// Owns one descriptor. _fd becomes -1 once the connection is closed, and every method checks that
// first.
class PosixConnection final : public TcpConnection {
public:
    PosixConnection(int fd, std::string peer) : _fd(fd), _peer(std::move(peer)) {}
    ~PosixConnection() override { shutdown_and_close(); }

    // Calls recv first and waits only when nothing is buffered. The deadline is fixed on entry, so
    // EINTR retries and repeated polls never stretch the total wait. A timeout of 0 still returns
    // data that is already there, and otherwise returns TIMED_OUT.
    IoResult receive(char* buffer, std::size_t capacity,
                     std::chrono::milliseconds timeout) override {
        if (_fd < 0) return {IoStatus::FAILED, 0};
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const ssize_t n = ::recv(_fd, buffer, capacity, MSG_DONTWAIT);
            if (n > 0) return {IoStatus::OK, static_cast<std::size_t>(n)};
            // A return of 0 is the peer's orderly close, so it is reported as CLOSED rather than
            // FAILED.
            if (n == 0) return {IoStatus::CLOSED, 0};
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::FAILED, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return {IoStatus::TIMED_OUT, 0};
            pollfd p{_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, poll_timeout_ms(left));
            // After poll reports readiness or EINTR, the loop goes back to recv. An error or
            // hangup flag also ends up there, and recv then reports it.
            if (ready < 0 && errno != EINTR) return {IoStatus::FAILED, 0};
            if (ready == 0) return {IoStatus::TIMED_OUT, 0};
        }
    }

    // Each partial send trims what went out and tries again. Only when the kernel buffer is full
    // does it poll for POLLOUT, and always within the one deadline set on entry. Empty data
    // returns true right after the descriptor check.
    bool send_all(std::string_view data, std::chrono::milliseconds timeout) override {
        if (_fd < 0) return false;
        const auto deadline = Clock::now() + timeout;
        while (!data.empty()) {
            const ssize_t n = ::send(_fd, data.data(), data.size(), SEND_FLAGS | MSG_DONTWAIT);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{_fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, poll_timeout_ms(left));
            // A poll timeout or a real poll error gives up. EINTR loops back to send.
            if (ready == 0 || (ready < 0 && errno != EINTR)) return false;
        }
        return true;
    }

    void shutdown_and_close() override {
        if (_fd < 0) return;
        // Closing with unread input makes the kernel send a reset, which can destroy a reply
        // that is still on its way (a 413 to an oversized upload): end our side first and read
        // away what the client still sends, briefly and boundedly.
        ::shutdown(_fd, SHUT_WR);
        char sink[4096];
        std::size_t drained = 0;
        // The drain is bounded in three ways: at most 250 ms in all, at most 256 KiB read, and a
        // stop once the client has been quiet for DRAIN_QUIET, closes, or errors. For example, a
        // client still pushing 1 MiB is cut off after 256 KiB.
        const auto deadline = Clock::now() + std::chrono::milliseconds(250);
        while (drained < 256 * 1024) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, poll_timeout_ms(std::min(left, DRAIN_QUIET))) <= 0) break;
            const ssize_t n = ::recv(_fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
        ::close(_fd);
        // Setting -1 makes later receive and send calls fail and makes repeated closes, the
        // destructor's included, return at once.
        _fd = -1;
    }

    std::string peer_address() const override { return _peer; }

private:
    int _fd;
    std::string _peer;
};

// Pairs the listening socket with a self-pipe. accept polls both, and close writes one byte into
// the pipe to wake a waiting accept. close then blocks on _wait_done until accept has left poll,
// and only after that does it close the socket.
class PosixListener final : public TcpListener {
public:
    PosixListener(int fd, int wake_read, int wake_write, std::uint16_t port)
        : _fd(fd), _wake_read(wake_read), _wake_write(wake_write), _port(port) {}
    ~PosixListener() override {
        close();
        ::close(_wake_read);
        ::close(_wake_write);
    }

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
        // The byte in the wake pipe is never read. After close it would make every poll ready at
        // once, but _closed is already set by then, so accept returns CLOSED before reaching poll.
        pollfd fds[2] = {{_fd, POLLIN, 0}, {_wake_read, POLLIN, 0}};
        int ready;
        do {
            ready = ::poll(fds, 2, poll_timeout_ms(timeout));
        } while (ready < 0 && errno == EINTR);
        // errno is captured straight after poll, before the locking and other calls below can
        // change it.
        const SocketError poll_error = ready < 0 ? last_error("poll") : SocketError{};

        std::unique_lock lock(_mutex);
        _waiting = false;
        // Clearing _waiting and notifying lets a close() blocked in its wait go on. Until that
        // happens the socket stays open.
        _wait_done.notify_all();
        // A close() during the wait outranks whatever poll saw, so a wake through the pipe is
        // reported as CLOSED.
        if (_closed) {
            result.status = AcceptStatus::CLOSED;
        } else if (ready < 0) {
            // status keeps its default, FAILED.
            result.error = poll_error;
        } else if (ready == 0 || !(fds[0].revents & POLLIN)) {
            result.status = (fds[0].revents & (POLLERR | POLLNVAL)) ? AcceptStatus::FAILED
                                                                    : AcceptStatus::TIMED_OUT;
            if (result.status == AcceptStatus::FAILED)
                result.error = {0, "listening socket failed"};
        } else {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            // The mutex is held here, so close() cannot close the socket mid-call. Because the
            // socket is non-blocking, a client that left between poll and accept4 produces EAGAIN
            // or ECONNABORTED instead of a blocking call.
            const int fd = ::accept4(_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                char text[INET_ADDRSTRLEN] = "?";
                ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
                result.status = AcceptStatus::ACCEPTED;
                result.connection = std::make_unique<PosixConnection>(
                    fd, std::string(text) + ":" + std::to_string(ntohs(peer.sin_port)));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED ||
                       errno == EINTR || errno == EPROTO) {
                result.status = AcceptStatus::TIMED_OUT;  // the client gave up; wait again
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                result.status = AcceptStatus::TIMED_OUT;  // transient; the next wait retries
            } else {
                // Any other error leaves status at its default, FAILED, with the error text filled
                // in.
                result.error = last_error("accept");
            }
        }
        return result;
    }

    // Idempotent under the mutex. If a thread is inside poll, the byte wakes it, and wait()
    // releases the mutex until accept clears _waiting. The pipe itself stays open until the
    // destructor.
    void close() override {
        std::unique_lock lock(_mutex);
        if (_closed) return;
        _closed = true;
        if (_waiting) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t n = ::write(_wake_write, &byte, 1);
            _wait_done.wait(lock, [this] { return !_waiting; });
        }
        ::close(_fd);
        _fd = -1;
    }

    std::uint16_t port() const override { return _port; }

private:
    std::mutex _mutex;
    std::condition_variable _wait_done;
    bool _waiting = false;
    bool _closed = false;
    int _fd;
    int _wake_read;
    int _wake_write;
    std::uint16_t _port;
};

}  // namespace

// The steps run in a fixed order: bind, listen, switch to non-blocking, read back the real port
// with getsockname (so port 0 reports the port the system chose), then create the wake pipe. Each
// failure closes what was already opened.
std::unique_ptr<TcpListener> listen_tcp(const std::string& ipv4_host, std::uint16_t port,
                                        SocketError& error) {
    const int fd = bound_socket(ipv4_host, port, error);
    if (fd < 0) return nullptr;
    if (::listen(fd, SOMAXCONN) != 0) {
        error = last_error("listen");
        ::close(fd);
        return nullptr;
    }
    set_nonblocking_cloexec(fd);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    int wake[2];
    if (::pipe(wake) != 0) {
        error = last_error("pipe");
        ::close(fd);
        return nullptr;
    }
    set_nonblocking_cloexec(wake[0]);
    set_nonblocking_cloexec(wake[1]);
    return std::make_unique<PosixListener>(fd, wake[0], wake[1], ntohs(bound.sin_port));
}

// Uses the very bind that listen_tcp uses, then closes at once without listening. The answer holds
// only at the moment of the check.
bool is_tcp_port_free(const std::string& ipv4_host, std::uint16_t port) {
    SocketError error;
    const int fd = bound_socket(ipv4_host, port, error);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void name_current_thread(const std::string& name) {
    // Linux keeps 15 bytes and refuses a longer name outright.
    constexpr std::size_t MAX_NAME = 15;
    ::pthread_setname_np(::pthread_self(), name.substr(0, MAX_NAME).c_str());
}

}  // namespace wrenfold::platform
