#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold {

namespace platform {
class TcpConnection;
class TcpListener;
}  // namespace platform
class LoopbackConnection;
struct LoopbackRequest;

// The loopback server that receives the browser's return from the Google sign-in: it serves the
// callback page and hands the code (or the token pair) that the page posts back to the sign-in
// callback, on a thread of its own.

// Tried in this order; the first one free is used for the whole run.
inline const std::vector<int> PREFERRED_PORTS{8088, 7070, 5555, 9090};

// What the sign-in callback reports back, so the browser is told the truth: `success` only when
// the user is now signed in; otherwise `error` says why (never a token or a code).
struct AuthCallbackOutcome {
    bool success = false;
    std::string error;
};

// The sign-in callback, run on the server's thread inside the request that delivered the code:
// callback(code, ""). A non-empty second argument would mean a token pair (access token,
// refresh token), which the server never hands over. May stop the server it runs in.
using AuthCallback = std::function<AuthCallbackOutcome(const std::string& code_or_access_token,
                                                       const std::string& refresh_token)>;

// Bounds that keep one connection from holding the single serving thread. Injectable so tests
// need not wait real seconds.
struct CallbackServerLimits {
    // The whole request (line, headers and body) must arrive within this time.
    std::chrono::milliseconds request_timeout{5000};
    // How long one wait for a connection lasts before the running flag is read again.
    std::chrono::milliseconds poll_interval{500};
    // How long stop() from another thread waits for the serving thread to end.
    std::chrono::milliseconds stop_wait{2000};
    std::size_t max_head_bytes = 8 * 1024;   // request line plus headers, else 431
    std::size_t max_body_bytes = 16 * 1024;  // announced Content-Length, else 413
    // The clock that serve_until() deadlines are read on; none: std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// Bind test with the options of the server's own bind: true means the server's bind would have
// succeeded at that moment. Leaves nothing bound. "localhost" is tested as 127.0.0.1.
bool is_port_available(const std::string& host, int port);

// The first port of `ports` that passes is_port_available, in list order; none when none does.
std::optional<int> find_available_port(const std::string& host, const std::vector<int>& ports);

// Builds and runs the handler of one accepted connection whose request head has been read.
using RequestHandlerFactory = std::function<void(LoopbackConnection&, const LoopbackRequest&)>;

// An HTTP/1.0 server on an IPv4 loopback socket that answers one request at a time and whose
// serving loop ends when stop() clears the running flag. Connections are read side by side, and
// a request is answered once it has all arrived, so a connection that sends nothing (or half a
// request) holds up no other. The socket is bound and listening once the constructor returns
// (which throws std::system_error when the bind or listen fails).
class StoppableHTTPServer {
public:
    StoppableHTTPServer(const std::string& host, int port, RequestHandlerFactory factory,
                        CallbackServerLimits limits = {});
    // Serves an already listening socket.
    StoppableHTTPServer(std::unique_ptr<platform::TcpListener> listener,
                        RequestHandlerFactory factory, CallbackServerLimits limits = {});
    ~StoppableHTTPServer();
    StoppableHTTPServer(const StoppableHTTPServer&) = delete;
    StoppableHTTPServer& operator=(const StoppableHTTPServer&) = delete;

    // Serves until stop(); also returns (closing the socket and clearing the flag) when the
    // listening socket fails, so the owner can start a new server.
    void serve_forever();
    // Clears the flag and closes the listening socket at once; a request being served goes on
    // on its own connection. Never waits for the serving thread. Safe from any thread.
    void stop();
    bool is_running() const { return _running.load(); }
    // The loop stops by itself (as stop() does) once the limits' clock reaches `deadline`, and
    // then runs `on_expired` on the serving thread. Safe from any thread; a later call replaces
    // both. False, changing nothing, when the server no longer runs (it may just have stopped
    // at the deadline it had): a deadline that is accepted is the one the loop ends at.
    bool serve_until(std::chrono::steady_clock::time_point deadline,
                     std::function<void()> on_expired = nullptr);

private:
    // An accepted connection whose request has not all arrived. Browsers open speculative
    // connections and may never use them; a client may send its request in pieces.
    struct Pending {
        std::unique_ptr<platform::TcpConnection> socket;
        std::chrono::steady_clock::time_point deadline;
        std::string received;
    };

    // Clears the running flag when the deadline has come; true then.
    bool _expire_if_due();
    void _take(std::unique_ptr<platform::TcpConnection> socket);
    // Reads what has arrived on every pending connection and answers the first whose request is
    // complete; drops those that closed or ran out of time. False when none was answered.
    bool _serve_ready();
    void _serve_one(Pending pending);
    void _drop_pending();

    std::atomic<bool> _running{false};
    // The deadline and what runs when it ends the loop; guarded by `_deadline_mutex`, which is
    // also held while the loop decides that the deadline has come.
    std::mutex _deadline_mutex;
    std::optional<std::chrono::steady_clock::time_point> _serve_until;
    std::function<void()> _on_expired;
    std::unique_ptr<platform::TcpListener> _listener;
    RequestHandlerFactory _factory;
    CallbackServerLimits _limits;
    std::vector<Pending> _pending;  // only touched by the serving loop
};

// Owns one StoppableHTTPServer at a time on a port chosen once, and the thread that serves it.
class OAuthCallbackServer {
public:
    // `port` given: used as it is, without a test. Otherwise the first free one of `ports`;
    // throws std::runtime_error when none is free.
    explicit OAuthCallbackServer(std::string host = "localhost",
                                 std::optional<int> port = std::nullopt,
                                 std::vector<int> ports = PREFERRED_PORTS,
                                 CallbackServerLimits limits = {});
    // Stops the server and waits for its thread (the process's own end never comes here).
    ~OAuthCallbackServer();
    OAuthCallbackServer(const OAuthCallbackServer&) = delete;
    OAuthCallbackServer& operator=(const OAuthCallbackServer&) = delete;

    // True when serving (also when it already was: then `callback_func` is not taken).
    bool start(AuthCallback callback_func);
    // From the serving thread itself (inside a request) it returns without waiting; the reply
    // of that request is still delivered. From another thread it waits up to `stop_wait`.
    void stop();
    bool is_running() const;
    // The running server stops by itself at `deadline` (on the limits' clock) and then runs
    // `on_expired` on its thread. A server started later has no deadline until it is given one.
    // False when no server is running.
    bool serve_until(std::chrono::steady_clock::time_point deadline,
                     std::function<void()> on_expired = nullptr);

    const std::string& host() const { return _host; }
    int port() const { return _port; }
    // "http://" + host + ":" + port + "/auth/callback"
    std::string callback_url() const;
    // "OAuthServer-" + host + ":" + port, the name of the serving thread.
    std::string thread_name() const;

private:
    std::string _host;
    int _port = 0;
    CallbackServerLimits _limits;

    struct ServingThread;

    mutable std::mutex _mutex;  // guards the four fields below, held only to read or write them
    std::shared_ptr<StoppableHTTPServer> server;
    std::shared_ptr<ServingThread> server_thread;
    AuthCallback auth_callback;
    // Threads of earlier starts that stopped themselves; joined before a new start and at the end.
    std::vector<std::shared_ptr<ServingThread>> _finished_threads;
};

}  // namespace wrenfold
