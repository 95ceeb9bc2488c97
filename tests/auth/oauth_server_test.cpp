// The loopback callback server, driven by raw requests over a real socket.
#include "auth/oauth_server.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/callback_template.h"
#include "platform/sockets.h"
#include "raw_http.h"

namespace wrenfold {
namespace {

using namespace std::chrono_literals;
using testing::free_port;
using testing::raw_exchange;
using testing::RawClient;
using testing::RawReply;

// One callback invocation with its two arguments; the defaulted equality lets whole vectors of
// calls be compared in EXPECT_EQ.
struct Call {
    std::string first;
    std::string second;
    bool operator==(const Call&) const = default;
};

// Short limits so connections the tests leave idle are dropped within a fraction of a second.
CallbackServerLimits quick_limits() {
    CallbackServerLimits limits;
    limits.request_timeout = 300ms;  // a silent test connection should not hold things up
    limits.poll_interval = 50ms;
    return limits;
}

// The search resumes after the inserted text, so a replacement that contains the searched text
// cannot make the loop run forever.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Starts one server per test on a port free at set-up time and records every callback invocation
// it makes.
class CallbackServerTest : public ::testing::Test {
protected:
    // An explicit port with an empty preferred list, so the server uses exactly this port.
    void SetUp() override {
        port = free_port();
        ASSERT_NE(port, 0);
        server = std::make_unique<OAuthCallbackServer>("localhost", port, std::vector<int>{},
                                                       quick_limits());
        ASSERT_TRUE(server->start(recording_callback()));
    }

    // The callback runs on the server's thread, so it records under the mutex; it records before
    // throwing, so a throwing call still shows in recorded().
    AuthCallback recording_callback() {
        return [this](const std::string& first, const std::string& second) {
            std::lock_guard lock(mutex);
            calls.push_back({first, second});
            if (throw_from_callback) throw std::runtime_error("callback exploded");
            return outcome;
        };
    }

    // Returns a copy taken under the lock so the caller never reads the vector while the server
    // thread appends to it.
    std::vector<Call> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }

    // `{PORT}` in the request stands for the server's port.
    RawReply send(std::string request) {
        // The placeholder lets the cases below be written before the port is known.
        replace_all(request, "{PORT}", std::to_string(port));
        return raw_exchange(port, request);
    }

    // Content-Length is the body's byte count; extra_headers must end with CRLF itself, as it is
    // joined straight onto the next header.
    std::string post(const std::string& target, const std::string& body,
                     const std::string& extra_headers = "") {
        return "POST " + target + " HTTP/1.1\r\nHost: localhost:{PORT}\r\n" +
               "Content-Type: application/json\r\n" + extra_headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // Written only in SetUp, before the server thread exists.
    std::uint16_t port = 0;
    std::unique_ptr<OAuthCallbackServer> server;
    std::mutex mutex;
    std::vector<Call> calls;
    // Returned by the recording callback; tests change it before sending to make the sign-in fail.
    AuthCallbackOutcome outcome{true, ""};
    // Makes the recording callback throw after recording its call.
    bool throw_from_callback = false;
};

// One raw request with the status, body and callback calls it must produce; an empty body is not
// compared.
struct RequestCase {
    const char* name;
    std::string request;
    int status;
    std::string body;  // empty: not compared
    std::vector<Call> calls;
};

// Each case goes to the same running server in turn: routing by path and method, JSON checks on
// the code, the refusal of tokens, parse failures, header limits, and Host, Origin and
// Content-Type checks.
TEST_F(CallbackServerTest, AnswersEachRequestAsRouted) {
    const std::string host = "Host: localhost:{PORT}\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    // The page must come back byte for byte as the template holds it.
    const std::string page = CallbackTemplate::get_callback_html();
    const std::string not_found = "Not Found";
    const std::string invalid_json = R"({"error": "Invalid JSON"})";
    const std::string no_code = R"({"error": "No code provided"})";
    const std::string no_tokens = R"({"error": "Sign-in with tokens is not accepted"})";
    const std::string not_allowed = R"({"error": "Method not allowed"})";
    const std::string success = R"({"status": "success"})";
    // Only a POST to the exchange path with a non-empty string code, an allowed host and a JSON
    // content type reaches the callback; every other case expects no calls.
    const std::vector<RequestCase> cases = {
        {"page with a query",
         "GET /auth/callback?code=abc HTTP/1.1\r\n" + host + "\r\n",
         200,
         page,
         {}},
        {"page with further letters",
         "GET /auth/callbackish HTTP/1.1\r\n" + host + "\r\n",
         200,
         page,
         {}},
        {"page by 127.0.0.1",
         "GET /auth/callback HTTP/1.0\r\nHost: 127.0.0.1:{PORT}\r\n\r\n",
         200,
         page,
         {}},
        {"page with bare LF lines",
         "GET /auth/callback HTTP/1.1\nHost: localhost:{PORT}\n\n",
         200,
         page,
         {}},
        {"capital letter", "GET /Auth/callback HTTP/1.1\r\n" + host + "\r\n", 404, not_found, {}},
        {"root", "GET / HTTP/1.1\r\n" + host + "\r\n", 404, not_found, {}},
        {"icon", "GET /favicon.ico HTTP/1.1\r\n" + host + "\r\n", 404, not_found, {}},
        {"absolute form",
         "GET http://localhost:{PORT}/auth/callback HTTP/1.1\r\n" + host + "\r\n",
         404,
         not_found,
         {}},
        {"POST to the page", post("/auth/callback", "{}"), 404, not_found, {}},
        // A GET can be sent by any page (an image, a link); only the page's POST is taken.
        {"GET exchange with a body",
         "GET /auth/exchange HTTP/1.1\r\n" + host + json +
             "Content-Length: 12\r\n\r\n{\"code\":\"g\"}",
         405,
         not_allowed,
         {}},
        {"GET exchange with a code in the query",
         "GET /auth/exchange?code=g HTTP/1.1\r\n" + host + "\r\n",
         405,
         not_allowed,
         {}},
        {"GET tokens",
         "GET /auth/tokens?access_token=a&refresh_token=r HTTP/1.1\r\n" + host + json + "\r\n",
         405,
         not_allowed,
         {}},
        {"empty object", post("/auth/exchange", "{}"), 400, no_code, {}},
        {"empty code", post("/auth/exchange", R"({"code": ""})"), 400, no_code, {}},
        {"null code", post("/auth/exchange", R"({"code": null})"), 400, no_code, {}},
        {"numeric code", post("/auth/exchange", R"({"code": 42})"), 400, no_code, {}},
        {"code",
         post("/auth/exchange", R"({"code": "c-1", "other": 1})"),
         200,
         success,
         {{"c-1", ""}}},
        {"lower-case length header",
         "POST /auth/exchange HTTP/1.1\r\n" + host + json +
             "content-length: 12\r\n\r\n{\"code\":\"l\"}",
         200,
         success,
         {{"l", ""}}},
        {"charset parameter",
         "POST /auth/exchange HTTP/1.1\r\n" + host +
             "Content-Type: Application/JSON; charset=utf-8\r\nContent-Length: "
             "13\r\n\r\n{\"code\":\"cs\"}",
         200,
         success,
         {{"cs", ""}}},
        // This client asks for a code; a token pair can only be someone else's.
        {"both tokens",
         post("/auth/tokens", R"({"access_token": "a", "refresh_token": "r"})",
              "Origin: http://localhost:{PORT}\r\n"),
         403,
         no_tokens,
         {}},
        {"only the access token",
         post("/auth/tokens", R"({"access_token": "a"})"),
         403,
         no_tokens,
         {}},
        {"array body", post("/auth/exchange", R"(["code"])"), 500, "", {}},
        {"invalid UTF-8", post("/auth/exchange", "{\"code\": \"\xff\"}"), 500, "", {}},
        {"broken-off object", post("/auth/exchange", R"({"code": "x)"), 400, invalid_json, {}},
        {"trailing text", post("/auth/exchange", R"({"code": "x"} x)"), 400, invalid_json, {}},
        {"byte-order mark",
         post("/auth/exchange", "\xEF\xBB\xBF{\"code\": \"x\"}"),
         400,
         invalid_json,
         {}},
        {"length in letters",
         "POST /auth/exchange HTTP/1.1\r\n" + host + json + "Content-Length: ten\r\n\r\n",
         500,
         "",
         {}},
        {"OPTIONS", "OPTIONS /auth/exchange HTTP/1.1\r\n" + host + "\r\n", 501, "", {}},
        {"PUT", "PUT /auth/exchange HTTP/1.1\r\n" + host + "\r\n", 501, "", {}},
        {"lower-case method", "get /auth/callback HTTP/1.1\r\n" + host + "\r\n", 501, "", {}},
        {"malformed request line", "HELLO\r\n\r\n", 400, "", {}},
        {"no version", "GET /auth/callback\r\n\r\n", 400, "", {}},
        {"header without colon",
         "GET /auth/callback HTTP/1.1\r\n" + host + "Broken\r\n\r\n",
         400,
         "",
         {}},
        {"oversized header",
         "GET /auth/callback HTTP/1.1\r\n" + host + "X-Big: " + std::string(20000, 'a') +
             "\r\n\r\n",
         431,
         "",
         {}},
        {"oversized body",
         "POST /auth/exchange HTTP/1.1\r\n" + host + json +
             "Content-Length: 1000000\r\n\r\n{\"code\":",
         413,
         "",
         {}},
        {"foreign host",
         "GET /auth/callback HTTP/1.1\r\nHost: evil.example:{PORT}\r\n\r\n",
         403,
         "",
         {}},
        {"foreign host on POST",
         "POST /auth/exchange HTTP/1.1\r\nHost: attacker.example\r\n" + json +
             "Content-Length: 12\r\n\r\n{\"code\":\"h\"}",
         403,
         "",
         {}},
        {"other port in host",
         "GET /auth/callback HTTP/1.1\r\nHost: localhost:1\r\n\r\n",
         403,
         "",
         {}},
        {"no host", "GET /auth/callback HTTP/1.0\r\n\r\n", 403, "", {}},
        {"a second, foreign host",
         "POST /auth/exchange HTTP/1.1\r\n" + host + "Host: evil.example\r\n" + json +
             "Content-Length: 12\r\n\r\n{\"code\":\"h\"}",
         400,
         "",
         {}},
        {"the same host twice",
         "GET /auth/callback HTTP/1.1\r\n" + host + host + "\r\n",
         400,
         "",
         {}},
        {"foreign origin",
         post("/auth/exchange", R"({"code": "e"})", "Origin: https://evil.example\r\n"),
         403,
         "",
         {}},
        {"opaque origin",
         post("/auth/exchange", R"({"code": "o"})", "Origin: null\r\n"),
         403,
         "",
         {}},
        {"origin of the page",
         post("/auth/exchange", R"({"code": "p"})", "Origin: http://127.0.0.1:{PORT}\r\n"),
         200,
         success,
         {{"p", ""}}},
        {"text/plain POST",
         "POST /auth/exchange HTTP/1.1\r\n" + host +
             "Content-Type: text/plain\r\nContent-Length: 12\r\n\r\n{\"code\":\"t\"}",
         403,
         "",
         {}},
        {"no content type",
         "POST /auth/exchange HTTP/1.1\r\n" + host + "Content-Length: 12\r\n\r\n{\"code\":\"n\"}",
         403,
         "",
         {}},
    };
    // Cases share one server, so calls are cleared before each one and the server must still be
    // running at the end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            calls.clear();
        }
        const RawReply reply = send(c.request);
        // The first 300 bytes of the raw reply are enough to see what went wrong without printing
        // the whole page.
        EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 300);
        // Every reply is HTTP/1.0, even to an HTTP/1.1 request.
        EXPECT_TRUE(reply.status_line.starts_with("HTTP/1.0 ")) << reply.status_line;
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body);
        }
        EXPECT_EQ(recorded(), c.calls);
        // No reply allows other origins to read it, and none carries a length, so the reply ends
        // where the server closes the connection.
        EXPECT_FALSE(reply.header("Access-Control-Allow-Origin"));
        EXPECT_FALSE(reply.header("Content-Length"));
        // These refusals carry a JSON error body the page script can read.
        if (c.status == 403 || c.status == 405 || c.status == 413) {
            EXPECT_EQ(reply.header("Content-type"), "application/json");
            EXPECT_TRUE(reply.body.starts_with(R"({"error": ")")) << reply.body;
        }
    }
    // After every malformed request above, the server is still serving.
    EXPECT_TRUE(server->is_running());
}

// Checks the exact order and values of the reply headers for the HTML page and for a JSON answer.
TEST_F(CallbackServerTest, RepliesCarryTheirHeadersInOrder) {
    const RawReply page =
        send("GET /auth/callback?code=x HTTP/1.1\r\nHost: localhost:{PORT}\r\n\r\n");
    // Exactly nine headers; the raw text is printed if the count is off, since the index checks
    // below would then be meaningless.
    ASSERT_EQ(page.headers.size(), 9u) << page.raw.substr(0, 600);
    EXPECT_EQ(page.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(page.headers[0].first, "Server");
    EXPECT_EQ(page.headers[1].first, "Date");
    // The header name is written as "Content-type", with a lower-case t.
    EXPECT_EQ(page.headers[2], (std::pair<std::string, std::string>{"Content-type", "text/html"}));
    EXPECT_EQ(page.headers[3].second, "no-cache, no-store, must-revalidate");
    EXPECT_EQ(page.headers[4], (std::pair<std::string, std::string>{"Pragma", "no-cache"}));
    EXPECT_EQ(page.headers[5], (std::pair<std::string, std::string>{"Expires", "0"}));
    EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
    EXPECT_NE(page.header("Content-Security-Policy")->find("default-src 'none'"),
              std::string::npos);

    // A JSON reply shares the page's first headers, so its content type also sits third.
    const RawReply json = send(post("/auth/exchange", R"({"code": "c"})"));
    EXPECT_EQ(json.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(json.headers.at(2),
              (std::pair<std::string, std::string>{"Content-type", "application/json"}));
    EXPECT_EQ(json.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(json.body, R"({"status": "success"})");
}

// A failed outcome becomes a 500 whose JSON body carries the outcome's message.
TEST_F(CallbackServerTest, ReportsAFailedSignInAsAFailure) {
    outcome = {false, "Code expired \xE2\x80\x94 try again"};
    RawReply reply = send(post("/auth/exchange", R"({"code": "c"})"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error": "Code expired \u2014 try again"})");

    // An empty message falls back to a fixed text.
    outcome = {false, ""};
    EXPECT_EQ(send(post("/auth/exchange", R"({"code": "c"})")).body,
              R"({"error": "Sign-in failed"})");

    // A message cut in the middle of a character still reaches the page.
    outcome = {false, "Code expired \xE2\x80"};
    // The two bytes of the unfinished character each become U+FFFD, so the body stays valid JSON.
    reply = send(post("/auth/exchange", R"({"code": "c"})"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error": "Code expired \ufffd\ufffd"})");

    // An exception from the callback becomes a 500 carrying the exception's text.
    throw_from_callback = true;
    reply = send(post("/auth/exchange", R"({"code": "c"})"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error": "callback exploded"})");
    // The server goes on serving.
    EXPECT_EQ(send("GET / HTTP/1.1\r\nHost: localhost:{PORT}\r\n\r\n").status, 404);
}

// With SIGPIPE at its default, a write to the reset socket below would end the whole test process
// unless the server keeps that signal from being raised.
TEST_F(CallbackServerTest, SilentOrVanishingClientsDoNotHoldTheServer) {
    ::signal(SIGPIPE, SIG_DFL);  // as a program starts, whatever the test runner inherited
    // Connects and sends nothing.
    RawClient silent(port);      // a browser's speculative connection: accepted, never used
    ASSERT_TRUE(silent.connected());
    // Sends part of a header and stops.
    RawClient slow(port);  // starts a request and never finishes it
    ASSERT_TRUE(slow.send("POST /auth/exchange HTTP/1.1\r\nHost: localh"));

    // A client that asks for the page and resets the connection before reading it: the
    // server's write fails (no SIGPIPE ending the test process).
    {
        RawClient gone(port);
        ASSERT_TRUE(gone.send("GET /auth/callback HTTP/1.1\r\nHost: localhost:{PORT}\r\n\r\n"));
        // Linger on with a zero timeout makes close send a reset instead of a normal close.
        linger reset{1, 0};
        ::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }

    // A whole request sent after the three others is still served and reaches the callback.
    const RawReply reply = send(post("/auth/exchange", R"({"code": "after"})"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(recorded(), (std::vector<Call>{{"after", ""}}));
    // The silent ones were given up on: the server closed them without a reply, long before
    // the reader's own limit (the server's request time-out here is 300 ms).
    for (RawClient* client : {&silent, &slow}) {
        // Five seconds is the reader's own limit; the 300 ms request time-out should close both
        // well before it.
        const RawReply given_up = client->read_reply(5s);
        EXPECT_TRUE(given_up.closed);
        EXPECT_EQ(given_up.raw, "");
    }
}

// With a one-minute request time-out, partial or empty requests stay open, yet must not block a
// complete request arriving after them.
TEST_F(CallbackServerTest, ConnectionsThatSendNoWholeRequestDoNotDelayAnother) {
    // Each connection may take a minute to send its request; none of them may make the next
    // client wait for that.
    server->stop();
    // Same port as before; stop() above has freed it.
    CallbackServerLimits patient = quick_limits();
    patient.request_timeout = std::chrono::minutes(1);
    server = std::make_unique<OAuthCallbackServer>("localhost", port, std::vector<int>{}, patient);
    ASSERT_TRUE(server->start(recording_callback()));

    std::vector<std::unique_ptr<RawClient>> idle;
    // Nothing, single letters, a whole request line without headers, and a byte that starts no
    // method.
    for (const std::string first_bytes : {"", "G", "P", "GET /auth/callback HTTP/1.1\r\n", "x"}) {
        idle.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(idle.back()->connected());
        if (!first_bytes.empty()) {
            ASSERT_TRUE(idle.back()->send(first_bytes));
        }
    }
    // A real request after them is answered while every one of them is still open: the server
    // has not given up on them, it just did not wait for them.
    const RawReply reply = send(post("/auth/exchange", R"({"code": "real"})"));
    // Served while all five idle connections are still waiting.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(recorded(), (std::vector<Call>{{"real", ""}}));
    for (const auto& client : idle) {
        char byte;
        // A non-blocking recv gives -1 with EAGAIN only for an open connection with nothing to
        // read; 0 would mean closed and a positive count would mean a reply.
        EXPECT_EQ(::recv(client->fd(), &byte, 1, MSG_DONTWAIT), -1) << "closed or answered";
        EXPECT_EQ(errno, EAGAIN);
    }
    // Finished late, an idle one is served all the same.
    ASSERT_TRUE(idle[3]->send("Host: localhost:" + std::to_string(port) + "\r\n\r\n"));
    // The reply arrives late, after the other request was served.
    EXPECT_EQ(idle[3]->read_reply().status, 200);
}

// The callback stops the server from its own serving thread, and the reply for that request must
// still be sent.
TEST_F(CallbackServerTest, StopInsideTheRequestStillDeliversTheReply) {
    server->stop();
    std::string thread_name;
    ASSERT_TRUE(server->start([this, &thread_name](const std::string& code, const std::string&) {
        // Sixteen bytes fits the longest thread name Linux keeps, with its terminating null byte.
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        thread_name = name;
        // Inside the callback, stop() already reports the server as no longer running.
        server->stop();  // what a successful sign-in does, on the serving thread
        EXPECT_FALSE(server->is_running());
        return AuthCallbackOutcome{true, code};
    }));
    const RawReply reply = send(post("/auth/exchange", R"({"code": "c"})"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status": "success"})");
    EXPECT_FALSE(server->is_running());
    // After the reply the listener is closed, so a new connection is refused.
    EXPECT_FALSE(RawClient(port).connected());
    // Linux keeps the first 15 bytes of "OAuthServer-localhost:PORT".
    EXPECT_EQ(thread_name, server->thread_name().substr(0, 15));
}

// Starting an already running server succeeds but does not replace its callback, and the same port
// can be started again after stop.
TEST_F(CallbackServerTest, StopAndStartAgainOnTheSamePort) {
    // A second start while serving keeps the first callback.
    EXPECT_TRUE(server->start([](const std::string&, const std::string&) {
        return AuthCallbackOutcome{false, "second"};
    }));
    // Still recorded by the first callback, which is why recorded() ends with "one".
    EXPECT_EQ(send(post("/auth/exchange", R"({"code": "one"})")).status, 200);

    server->stop();
    EXPECT_FALSE(server->is_running());
    // After stop the port can be bound again.
    EXPECT_TRUE(is_port_available("localhost", port));
    // A second stop on a stopped server changes nothing.
    server->stop();  // stopping a stopped server changes nothing

    std::vector<std::string> seen;
    ASSERT_TRUE(server->start([&seen](const std::string& code, const std::string&) {
        seen.push_back(code);
        return AuthCallbackOutcome{true, ""};
    }));
    // Restarting reuses the port chosen at construction.
    EXPECT_EQ(server->port(), port);
    EXPECT_EQ(send(post("/auth/exchange", R"({"code": "two"})")).status, 200);
    EXPECT_EQ(seen, std::vector<std::string>{"two"});
    // "two" went only to the new callback; the recording one saw just "one".
    EXPECT_EQ(recorded(), (std::vector<Call>{{"one", ""}}));
}

// A port the test holds open counts as busy; with no port given, the server takes the first free
// one from its list, or throws if none is free.
TEST(CallbackServerPorts, ChoosesTheFirstFreePortOfTheList) {
    platform::SocketError error;
    // Port 0 lets the system pick a free port, which stays busy as long as taken is open.
    auto taken = platform::listen_tcp("127.0.0.1", 0, error);
    ASSERT_TRUE(taken);
    const int busy = taken->port();
    const int free = free_port();

    EXPECT_FALSE(is_port_available("localhost", busy));
    EXPECT_TRUE(is_port_available("localhost", free));
    EXPECT_TRUE(is_port_available("127.0.0.1", free));  // the test left nothing bound
    // An empty list yields no port at all.
    EXPECT_EQ(find_available_port("localhost", {}), std::nullopt);

    // The busy port comes first in the list, so picking the free one shows it was skipped.
    OAuthCallbackServer server("localhost", std::nullopt, {busy, free});
    EXPECT_EQ(server.port(), free);
    EXPECT_EQ(server.callback_url(), "http://localhost:" + std::to_string(free) + "/auth/callback");
    EXPECT_EQ(server.thread_name(), "OAuthServer-localhost:" + std::to_string(free));
    EXPECT_FALSE(server.is_running());

    try {
        // Both entries busy: the constructor throws with the exact message checked below.
        OAuthCallbackServer none("localhost", std::nullopt, {busy, busy});
        ADD_FAILURE() << "no free port, yet a server was made";
    } catch (const std::runtime_error& e) {
        const std::string expected = "Port not available. All preferred ports are in use: [" +
                                     std::to_string(busy) + ", " + std::to_string(busy) +
                                     "]. Please close applications using these ports or "
                                     "specify a custom port.";
        EXPECT_EQ(e.what(), expected);
    }

    // A port given outright is not tested; starting on it fails, and works once it is free.
    OAuthCallbackServer given("localhost", busy, {}, quick_limits());
    EXPECT_FALSE(given.start([](const std::string&, const std::string&) {
        return AuthCallbackOutcome{true, ""};
    }));
    EXPECT_FALSE(given.is_running());
    // Closing the held listener frees the port, so the same server object can now start.
    taken->close();
    EXPECT_TRUE(given.start([](const std::string&, const std::string&) {
        return AuthCallbackOutcome{true, ""};
    }));
    EXPECT_TRUE(given.is_running());
}

// Pins the exact preferred port list and its order, which find_available_port walks front to back.
TEST(CallbackServerPorts, PreferredPortsAreTheProductsList) {
    EXPECT_EQ(PREFERRED_PORTS, (std::vector<int>{8088, 7070, 5555, 9090}));
}

// A listening socket that fails at the first wait, as one can when the system takes it away.
class FailingListener : public platform::TcpListener {
public:
    explicit FailingListener(bool& closed) : _closed(closed) {}
    // FAILED until close() is called, then CLOSED, each with the same error text.
    platform::AcceptResult accept(std::chrono::milliseconds) override {
        platform::AcceptResult result;
        result.status = _closed ? platform::AcceptStatus::CLOSED : platform::AcceptStatus::FAILED;
        result.error.text = "accept: Bad file descriptor";
        return result;
    }
    // Writes through to the test's flag so it can check that the listener was closed.
    void close() override { _closed = true; }
    // A fixed port; the listener is never bound.
    std::uint16_t port() const override { return 1; }

private:
    bool& _closed;
};

// The server counts as running from construction on; serve_forever returns after the first failed
// accept, leaving it not running and its listener closed.
TEST(StoppableHTTPServerTest, ALoopEndedByAFailureIsNoLongerRunning) {
    bool closed = false;
    StoppableHTTPServer server(std::make_unique<FailingListener>(closed),
                               [](LoopbackConnection&, const LoopbackRequest&) {});
    EXPECT_TRUE(server.is_running());
    server.serve_forever();
    EXPECT_FALSE(server.is_running());
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace wrenfold
