/*
 * Runs a loopback HTTP server for an OAuth redirect on a thread of its own. OAuthCallbackServer
 * takes a given port or picks the first free one from a list. start builds a StoppableHTTPServer
 * whose single-threaded loop accepts connections, keeps them pending while reading their bytes
 * with a zero wait, and serves one whose request_progress says enough arrived, through a
 * LoopbackConnection and a CallbackHandler. A deadline set by serve_until ends the loop and runs
 * an expiry callback on the serving thread. Server and thread handles are guarded by _mutex; stop
 * closes the listener, waits a bounded time, and keeps unjoined threads for start or the
 * destructor to join.
 */
#include "auth/oauth_server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "auth/callback_handler.h"
#include "auth/loopback_http.h"
#include "foundation/logger_service.h"
#include "platform/sockets.h"

namespace wrenfold {
namespace {

const Logger& log() {
    // The function-local static looks the logger up once, on first use, with initialization the
    // language makes thread-safe.
    static Logger& logger = get_logger("auth.oauth_server");
    return logger;
}

// The URL keeps saying "localhost" (that is what the browser is sent to), but the socket is
// bound to the IPv4 loopback address only, never to whatever else the name might resolve to.
std::string bind_address(const std::string& host) {
    // Only the exact string "localhost" is mapped; any other host is bound as given.
    return host == "localhost" ? "127.0.0.1" : host;
}

// Formats {8080, 8081} as "[8080, 8081]" for the error message when no port is free.
std::string port_list_text(const std::vector<int>& ports) {
    std::string text = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(ports[i]);
    }
    return text + "]";
}

// How often pending connections are read again while the loop waits for new ones, and how
// many may wait at once (the oldest is given up for a new one beyond that).
constexpr std::chrono::milliseconds PENDING_POLL{10};
constexpr std::size_t MAX_PENDING = 64;

using SteadyClock = std::chrono::steady_clock;

// Carries the address-in-use distinction of a failed bind up to OAuthCallbackServer::start.
class BindError : public std::system_error {
public:
    // Keeps the errno-style code in the generic category and the socket's text as what(), plus
    // address_in_use so start can log a warning instead of an error.
    BindError(const platform::SocketError& error)
        : std::system_error(error.code, std::generic_category(), error.text),
          address_in_use(error.address_in_use) {}
    bool address_in_use;
};

}  // namespace

bool is_port_available(const std::string& host, int port) {
    // Out-of-range ports count as taken without probing; the probe uses the same address the
    // server binds.
    if (port < 0 || port > 65535) return false;
    return platform::is_tcp_port_free(bind_address(host), static_cast<std::uint16_t>(port));
}

std::optional<int> find_available_port(const std::string& host, const std::vector<int>& ports) {
    // Ports are tried in list order and the first free one wins; an empty list gives nullopt.
    for (const int port : ports) {
        if (is_port_available(host, port)) {
            log().debug("Port " + std::to_string(port) + " is available");
            return port;
        }
        log().debug("Port " + std::to_string(port) + " is already in use");
    }
    return std::nullopt;
}

// ---- StoppableHTTPServer ---------------------------------------------------------------------

StoppableHTTPServer::StoppableHTTPServer(const std::string& host, int port,
                                         RequestHandlerFactory factory, CallbackServerLimits limits)
    : _factory(std::move(factory)), _limits(std::move(limits)) {
    platform::SocketError error;
    if (port < 0 || port > 65535) {
        // Refused with EINVAL before any socket call, and address_in_use false, so start logs an
        // error.
        throw BindError({EINVAL, "invalid port " + std::to_string(port), false});
    }
    _listener = platform::listen_tcp(bind_address(host), static_cast<std::uint16_t>(port), error);
    if (!_listener) throw BindError(error);
    // Marked running only once the listener exists; a constructor that throws leaves no server
    // behind.
    _running = true;
}

StoppableHTTPServer::StoppableHTTPServer(std::unique_ptr<platform::TcpListener> listener,
                                         RequestHandlerFactory factory, CallbackServerLimits limits)
    : _running(true),
      _listener(std::move(listener)),
      _factory(std::move(factory)),
      _limits(std::move(limits)) {}

StoppableHTTPServer::~StoppableHTTPServer() {
    // Pending buffers are wiped before the listener closes.
    _drop_pending();
    if (_listener) _listener->close();
}

bool StoppableHTTPServer::serve_until(SteadyClock::time_point deadline,
                                      std::function<void()> on_expired) {
    // Called from other threads while the loop reads these fields, hence the lock. A stopped
    // server refuses, and a later call replaces an earlier deadline and callback.
    std::lock_guard lock(_deadline_mutex);
    if (!_running) return false;
    _serve_until = deadline;
    _on_expired = std::move(on_expired);
    return true;
}

bool StoppableHTTPServer::_expire_if_due() {
    std::lock_guard lock(_deadline_mutex);
    if (!_serve_until) return false;
    // limits.clock, when set, replaces the steady clock for this deadline check only.
    const SteadyClock::time_point now = _limits.clock ? _limits.clock() : SteadyClock::now();
    if (now < *_serve_until) return false;
    // Cleared under the lock, so a serve_until that races with expiry sees the server stopped and
    // returns false.
    _running = false;
    return true;
}

void StoppableHTTPServer::serve_forever() {
    log().info("OAuth callback server started and listening for requests");
    _running = true;
    bool failed = false;
    bool expired = false;
    while (_running) {
        try {
            // Checked once per pass, before any serving or accepting.
            if (_expire_if_due()) {
                log().info("Sign-in attempt timed out, stopping OAuth callback server");
                stop();
                expired = true;
                break;
            }
            // After one request is served the loop starts over, so expiry and stop are checked
            // between requests.
            if (_serve_ready()) continue;
            // While connections wait, the accept wait is cut to PENDING_POLL (10 ms), so their
            // bytes are read again soon; with none waiting, the full poll_interval is used.
            const auto wait = _pending.empty() ? _limits.poll_interval
                                               : std::min(_limits.poll_interval, PENDING_POLL);
            platform::AcceptResult next = _listener->accept(wait);
            if (next.status == platform::AcceptStatus::TIMED_OUT) continue;
            // The listener was closed, as stop does; the loop ends without counting as failed.
            if (next.status == platform::AcceptStatus::CLOSED) break;
            if (next.status == platform::AcceptStatus::FAILED) {
                // Logged only while still running, since an accept broken by stop is no error
                // worth reporting.
                if (_running) {
                    log().debug("Socket error during server operation: " + next.error.text);
                }
                failed = true;
                break;
            }
            // The new socket is not read here; _serve_ready reads it on the next pass.
            _take(std::move(next.connection));
        } catch (const std::exception& e) {
            log().error(std::string("Error in server loop: ") + e.what());
            failed = true;
            break;
        }
    }
    // Runs on every exit from the loop, so no received bytes outlive it.
    _drop_pending();
    if (failed) {
        // A loop that ends while the flag still says "running" would leave a socket that takes
        // connections in and never answers, and make every later start a no-op.
        _running = false;
        _listener->close();
    }
    if (expired) {
        std::function<void()> on_expired;
        {
            std::lock_guard lock(_deadline_mutex);
            // The callback is moved out under the lock and called outside it, so it may call
            // serve_until without locking _deadline_mutex twice. It runs on the serving thread.
            on_expired = std::move(_on_expired);
        }
        if (on_expired) on_expired();
    }
    log().debug("OAuth callback server loop exited");
}

void StoppableHTTPServer::_take(std::unique_ptr<platform::TcpConnection> socket) {
    // At MAX_PENDING, the connection accepted earliest is wiped and dropped to make room.
    if (_pending.size() >= MAX_PENDING) {
        wipe_secret(_pending.front().received);
        _pending.erase(_pending.begin());
    }
    // The deadline starts at acceptance and covers both pending time and serving;
    // LoopbackConnection later gets the same deadline.
    _pending.push_back({std::move(socket), SteadyClock::now() + _limits.request_timeout, {}});
}

bool StoppableHTTPServer::_serve_ready() {
    const auto now = SteadyClock::now();
    // Enough to tell every request from one that can only be refused for its size.
    const std::size_t enough = _limits.max_head_bytes + _limits.max_body_bytes + 4096;
    for (auto it = _pending.begin(); it != _pending.end();) {
        bool gone = false;
        std::array<char, 4096> chunk{};
        while (it->received.size() <= enough) {
            // The empty duration is a zero timeout, so a quiet socket gives TIMED_OUT at once.
            const platform::IoResult got = it->socket->receive(chunk.data(), chunk.size(), {});
            if (got.status == platform::IoStatus::TIMED_OUT) break;
            if (got.status != platform::IoStatus::OK) {
                gone = true;  // closed by the client (perhaps after sending all) or reset
                break;
            }
            it->received.append(chunk.data(), got.bytes);
            OPENSSL_cleanse(chunk.data(), got.bytes);  // requests carry codes and tokens
        }
        const RequestProgress progress =
            request_progress(it->received, _limits.max_head_bytes, _limits.max_body_bytes);
        // A head whose body stops coming is answered (408) once the client's time is up.
        if (progress == RequestProgress::COMPLETE ||
            (progress == RequestProgress::HEAD_COMPLETE && (gone || now >= it->deadline))) {
            // Moved out before erase invalidates the iterator; returning at once serves at most
            // one request per call.
            Pending ready = std::move(*it);
            _pending.erase(it);
            _serve_one(std::move(ready));
            return true;
        }
        // Still INCOMPLETE and closed or late: dropped without any reply.
        if (gone || now >= it->deadline) {
            wipe_secret(it->received);  // silent, or gone before its request was complete
            it = _pending.erase(it);
        } else {
            ++it;
        }
    }
    return false;
}

void StoppableHTTPServer::_drop_pending() {
    for (Pending& pending : _pending) wipe_secret(pending.received);
    _pending.clear();
}

void StoppableHTTPServer::_serve_one(Pending pending) {
    platform::TcpConnection& socket = *pending.socket;
    try {
        // The connection starts from the bytes already read and may read more until the same
        // deadline.
        LoopbackConnection connection(socket, pending.deadline, std::move(pending.received),
                                      _limits.max_head_bytes, _limits.max_body_bytes);
        LoopbackRequest request;
        switch (connection.read_head(request)) {
            case HeadStatus::SILENT:
                break;  // a speculative or abandoned connection: nothing to answer
            case HeadStatus::MALFORMED:
                connection.send_reply(400, {{"Content-type", "text/plain"}}, "Bad Request");
                break;
            case HeadStatus::TOO_LARGE:
                connection.send_reply(431, {{"Content-type", "text/plain"}},
                                      "Request Header Fields Too Large");
                break;
            case HeadStatus::OK:
                // The comparison is case-sensitive, so "get" is answered 501 and never reaches the
                // factory.
                if (request.method != "GET" && request.method != "POST") {
                    connection.send_reply(501, {{"Content-type", "text/plain"}}, "Not Implemented");
                } else {
                    _factory(connection, request);
                }
                break;
        }
    } catch (const std::exception& e) {
        // One failed request must not end the server; the next connection is served.
        log().error(std::string("Error handling callback request: ") + e.what());
    }
    // The connection was destroyed when the try block ended, wiping its buffer; the socket is
    // closed after every request, whether answered, silent or failed.
    socket.shutdown_and_close();
}

void StoppableHTTPServer::stop() {
    log().debug("Stopping OAuth callback server...");
    // Clearing the flag and closing the listener is what lets the loop leave accept and end.
    _running = false;
    try {
        _listener->close();
    } catch (const std::exception& e) {
        log().error(std::string("Error closing server socket: ") + e.what());
    }
}

// ---- OAuthCallbackServer ---------------------------------------------------------------------

struct OAuthCallbackServer::ServingThread {
    // Joined by stop, start or the destructor, or detached when the destructor runs on this same
    // thread.
    std::thread thread;
    std::shared_future<void> done;  // ready once serve_forever has returned
};

OAuthCallbackServer::OAuthCallbackServer(std::string host, std::optional<int> port,
                                         std::vector<int> ports, CallbackServerLimits limits)
    : _host(std::move(host)), _limits(limits) {
    // A given port is used unchecked; a bind failure shows up only in start.
    if (port) {
        _port = *port;
        log().info("Using specified port: " + std::to_string(_port));
        return;
    }
    const auto found = find_available_port(_host, ports);
    if (!found) {
        // Without a free port the constructor throws, so no server object ever exists without a
        // port.
        throw std::runtime_error(
            "Port not available. All preferred ports are in use: " + port_list_text(ports) +
            ". Please close applications using these ports or specify a "
            "custom port.");
    }
    _port = *found;
    log().info("Automatically selected available port: " + std::to_string(_port));
}

OAuthCallbackServer::~OAuthCallbackServer() {
    stop();
    std::vector<std::shared_ptr<ServingThread>> threads;
    {
        std::lock_guard lock(_mutex);
        threads.swap(_finished_threads);
        // A loop that ended on a failure leaves its (finished) thread here.
        if (server_thread) threads.push_back(std::move(server_thread));
    }
    for (auto& t : threads) {
        // Joining the current thread would throw, so the serving thread detaches itself when the
        // destructor runs from within a request.
        if (t->thread.get_id() == std::this_thread::get_id()) {
            t->thread.detach();
        } else if (t->thread.joinable()) {
            t->thread.join();
        }
    }
}

bool OAuthCallbackServer::start(AuthCallback callback_func) {
    std::shared_ptr<ServingThread> previous;
    std::vector<std::shared_ptr<ServingThread>> finished;
    {
        std::lock_guard lock(_mutex);
        // A running server is kept, and the new callback is dropped.
        if (server && server->is_running()) {
            log().debug("OAuth callback server already running");
            return true;
        }
        // The handler reads auth_callback under _mutex for each request, so a replaced callback
        // applies to later requests only.
        auth_callback = std::move(callback_func);
        // A server whose loop ended on a failure: its thread is over (or about to be).
        previous = std::move(server_thread);
        server.reset();
        finished.swap(_finished_threads);
    }
    if (previous) finished.push_back(std::move(previous));
    // Joined outside the lock; a thread that is still ending must not hold _mutex while the
    // handler waits for it.
    for (auto& t : finished) {
        if (t->thread.get_id() != std::this_thread::get_id() && t->thread.joinable()) {
            t->thread.join();
        }
    }

    std::shared_ptr<StoppableHTTPServer> new_server;
    try {
        // The factory captures this; the destructor stops the server and joins its threads before
        // the object goes away.
        new_server = std::make_shared<StoppableHTTPServer>(
            _host, _port,
            [this](LoopbackConnection& connection, const LoopbackRequest& request) {
                AuthCallback callback;
                {
                    std::lock_guard lock(_mutex);
                    callback = auth_callback;
                }
                // The handler gets its own copy of the callback, so a concurrent start may replace
                // auth_callback mid-request.
                CallbackHandler(std::move(callback), connection, request, _port).handle();
            },
            _limits);
    } catch (const BindError& e) {
        // An address in use is only a warning, since another instance may already serve this port.
        if (e.address_in_use) {
            log().warning("Port " + std::to_string(_port) +
                          " is already in use. OAuth callback server may already be running.");
        } else {
            log().error(std::string("Failed to start OAuth callback server: ") + e.what());
        }
        return false;
    } catch (const std::exception& e) {
        log().error(std::string("Failed to start OAuth callback server: ") + e.what());
        return false;
    }

    try {
        auto serving = std::make_shared<ServingThread>();
        // The thread waits until the fields name it, so a stop() from its first request finds
        // the server it runs in.
        std::promise<void> registered;
        std::promise<void> finished_promise;
        serving->done = finished_promise.get_future().share();
        std::shared_future<void> go = registered.get_future().share();
        serving->thread = std::thread(
            [new_server, go, name = thread_name(), done = std::move(finished_promise)]() mutable {
                platform::name_current_thread(name);
                go.wait();
                new_server->serve_forever();
                // Makes `done` ready, which stop waits on with a bounded timeout.
                done.set_value();
            });
        {
            std::lock_guard lock(_mutex);
            server = new_server;
            server_thread = serving;
        }
        // Released only after server and server_thread are set under the lock.
        registered.set_value();
    } catch (const std::exception& e) {
        log().error(std::string("Failed to start OAuth callback server: ") + e.what());
        // Closes the listener of a server whose thread could not be registered, so its port is
        // freed.
        new_server->stop();
        std::lock_guard lock(_mutex);
        server.reset();
        return false;
    }
    log().info("OAuth callback server started on " + callback_url());
    return true;
}

void OAuthCallbackServer::stop() {
    std::shared_ptr<StoppableHTTPServer> current;
    std::shared_ptr<ServingThread> thread;
    {
        // Copied under the lock, with the stopping and waiting done outside it: a request in
        // progress takes _mutex in the handler, and holding it here would block that request.
        std::lock_guard lock(_mutex);
        current = server;
        thread = server_thread;
    }
    if (!current || !current->is_running()) {
        log().debug("OAuth callback server not running or already stopped");
        return;
    }
    log().debug("Initiating OAuth callback server shutdown");
    try {
        current->stop();
        if (thread && thread->thread.get_id() == std::this_thread::get_id()) {
            // Inside a request on the serving thread: the reply is still to be written, and
            // the loop ends after it. Waiting here would wait for ourselves.
            log().info("OAuth callback server stopped successfully");
        } else if (thread &&
                   thread->done.wait_for(_limits.stop_wait) != std::future_status::ready) {
            log().warning("OAuth callback server thread did not stop gracefully within timeout");
        } else {
            if (thread && thread->thread.joinable()) thread->thread.join();
            log().info("OAuth callback server stopped successfully");
        }
    } catch (const std::exception& e) {
        log().error(std::string("Error stopping OAuth server: ") + e.what());
    }
    std::lock_guard lock(_mutex);
    // A thread that is still joinable is kept, to be joined by a later start or by the destructor.
    if (thread && thread->thread.joinable()) _finished_threads.push_back(thread);
    // Cleared only if no start installed a newer server in the meantime.
    if (server == current) {
        server.reset();
        server_thread.reset();
    }
}

bool OAuthCallbackServer::serve_until(std::chrono::steady_clock::time_point deadline,
                                      std::function<void()> on_expired) {
    std::shared_ptr<StoppableHTTPServer> current;
    {
        std::lock_guard lock(_mutex);
        current = server;
    }
    // False when no server exists or it has already stopped.
    return current && current->serve_until(deadline, std::move(on_expired));
}

bool OAuthCallbackServer::is_running() const {
    std::lock_guard lock(_mutex);
    return server && server->is_running();
}

std::string OAuthCallbackServer::callback_url() const {
    // Uses _host as given, such as "localhost", not the address the socket is bound to.
    return "http://" + _host + ":" + std::to_string(_port) + "/auth/callback";
}

std::string OAuthCallbackServer::thread_name() const {
    return "OAuthServer-" + _host + ":" + std::to_string(_port);
}

}  // namespace wrenfold
