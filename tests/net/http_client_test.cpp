/*
 * Tests HttpClient against servers on the loopback interface: cpp-httplib servers run on a
 * background thread through Loopback, RawServer captures the exact bytes of one request, and Gate
 * holds a handler until the test releases it. Each test builds an HttpRequest, sends it through a
 * fresh HttpClient and checks the HttpResponse for status, reason, headers, body, error kind and
 * error text. The cases cover success and error statuses, JSON and multipart bodies, redirects
 * returned unfollowed, refused connections, read time-outs, cancellation, header injection,
 * non-HTTP schemes, concurrent calls and an untrusted TLS certificate.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace wrenfold {
namespace {

// Runs a cpp-httplib server on a free loopback port for the life of the object.
template <typename Server>
class Loopback {
public:
    // Forwards any constructor arguments to the server, so the TLS test can pass its certificate
    // and key paths.
    template <typename... Args>
    explicit Loopback(Args&&... args) : server_(std::forward<Args>(args)...) {}
    // stop() has to come before join(), because listen_after_bind() blocks until the server is
    // stopped and joining first would hang.
    ~Loopback() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    Server& server() { return server_; }
    void start() {
        // Binding on the test thread, before the listening thread exists, makes the port known at
        // once for url().
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        // The loop below spins until the server reports running, so no request is sent before it
        // accepts connections.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    // The scheme parameter lets the TLS test build an https URL to the same port.
    std::string url(const std::string& path, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Lets a handler hang until the test releases it (no sleeping on either side).
class Gate {
public:
    // The predicate covers spurious wake-ups and an open() that came before wait().
    void wait() {
        std::unique_lock lock(mutex_);
        open_cv_.wait(lock, [this] { return open_; });
    }
    // The flag is set under the lock and the notification sent after releasing it, so a woken
    // waiter sees open_ as true.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        open_cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable open_cv_;
    bool open_ = false;
};

// Accepts one connection on a free loopback port, reads the request head and the body that its
// Content-Length announces, and answers with a fixed reply.
class RawServer {
public:
    RawServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        // A zeroed address leaves port 0, so bind takes a free port and getsockname below reads
        // back which one.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~RawServer() { ::close(listener_); }
    int port() const { return port_; }
    const std::string& received() const { return received_; }

    // Blocks in accept until a client connects, so callers run it on its own thread while the
    // client sends.
    void serve_one(const std::string& reply) {
        const int connection = ::accept(listener_, nullptr, nullptr);
        char buffer[4096];
        // Stays npos until the blank line ending the head arrives, then becomes head plus body
        // length; e.g. "\r\n\r\n" at index 100 with Content-Length 11 gives 100 + 4 + 11 = 115
        // bytes.
        size_t wanted = std::string::npos;
        while (received_.size() < wanted) {
            const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
            // A closed peer or a receive error ends the read with whatever has arrived.
            if (got <= 0) break;
            received_.append(buffer, static_cast<size_t>(got));
            const size_t head_end = received_.find("\r\n\r\n");
            if (wanted == std::string::npos && head_end != std::string::npos) {
                // Only a Content-Length found before the end of the head counts; the offset of 16
                // skips the "Content-Length: " text and stoul stops at the following "\r".
                const size_t at = received_.find("Content-Length: ");
                wanted = head_end + 4 + (at < head_end ? std::stoul(received_.substr(at + 16)) : 0);
            }
        }
        ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(connection);
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::string received_;
};

// A loopback port on which nothing listens.
int closed_port() {
    // The probe's listener closes when it goes out of scope, leaving a port that was just free
    // with nothing listening.
    RawServer probe;
    return probe.port();
}

TEST(HttpClient, GetReturnsStatusReasonHeadersAndBody) {
    Loopback<httplib::Server> loop;
    loop.server().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
        // Echoing the Authorization header back shows that the client really sent it.
        res.set_header("X-Seen-Auth", req.get_header_value("Authorization"));
        res.set_content(R"({"ok":true})", "application/json");
    });
    loop.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("nope", "text/plain");
    });
    loop.start();

    HttpRequest request;
    request.url = loop.url("/hello");
    request.headers = {{"Authorization", "Bearer abc"}};
    const HttpResponse ok = HttpClient().send(request);
    ASSERT_TRUE(ok.is_success()) << ok.error_text;
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.reason, "OK");
    EXPECT_EQ(ok.body, R"({"ok":true})");
    // Lower-case names find the server's mixed-case headers, so header() matches names regardless
    // of case.
    EXPECT_EQ(ok.header("content-type"), "application/json");
    EXPECT_EQ(ok.header("x-seen-auth"), "Bearer abc");

    request.url = loop.url("/missing");
    const HttpResponse missing = HttpClient().send(request);
    // A 404 counts as received but not successful: a non-2xx status is an answer, not a transport
    // failure.
    EXPECT_TRUE(missing.received());
    EXPECT_FALSE(missing.is_success());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.reason, "Not Found");
    EXPECT_EQ(missing.body, "nope");
}

TEST(HttpClient, SendsJsonBodiesWithTheirMethod) {
    Loopback<httplib::Server> loop;
    std::string seen;
    auto echo = [&seen](const httplib::Request& req, httplib::Response& res) {
        seen = req.method + " " + req.get_header_value("Content-Type") + " " + req.body;
        res.status = 204;
    };
    loop.server().Post("/rpc", echo);
    loop.server().Patch("/rpc", echo);
    loop.start();

    for (const std::string method : {"POST", "PATCH"}) {
        const HttpResponse response =
            HttpClient().send(HttpRequest::json(method, loop.url("/rpc"), R"({"a":"é"})"));
        ASSERT_TRUE(response.is_success()) << response.error_text;
        EXPECT_EQ(response.status, 204);
        EXPECT_EQ(seen, method + R"( application/json {"a":"é"})");
    }
}

TEST(HttpClient, MultipartPartsArriveInOrderWithNamesFilenamesAndTypes) {
    // A bare socket server: the request arrives exactly as sent, with no parsing in between.
    RawServer raw_server;
    // The server thread starts before send, since send waits for the reply that serve_one gives
    // only after accept.
    std::thread serve(
        [&raw_server] { raw_server.serve_one("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });

    // The explicit length of 11 keeps the embedded NUL and the bytes after it, which a plain C
    // string would cut off.
    const std::string wav("RIFF\0\x01\x02WAVE", 11);
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(raw_server.port()) + "/upload";
    // Each part is name, content, optional filename and optional content type; the two text parts
    // leave both optionals empty.
    request.parts = {{"model", "default", std::nullopt, std::nullopt},
                     {"temperature", "0.0", std::nullopt, std::nullopt},
                     {"file", wav, "recording.wav", "audio/wav"}};
    const HttpResponse response = HttpClient().send(request);
    // Joining before reading received() ensures the whole request has been captured.
    serve.join();
    ASSERT_TRUE(response.is_success()) << response.error_text;

    const std::string& raw = raw_server.received();
    ASSERT_NE(raw.find("\r\nContent-Type: multipart/form-data; boundary="), std::string::npos)
        << raw;
    const size_t model =
        raw.find("Content-Disposition: form-data; name=\"model\"\r\n\r\ndefault\r\n");
    const size_t temperature =
        raw.find("Content-Disposition: form-data; name=\"temperature\"\r\n\r\n0.0\r\n");
    const size_t file = raw.find(
        "Content-Disposition: form-data; name=\"file\"; filename=\"recording.wav\"\r\n"
        "Content-Type: audio/wav\r\n\r\n" +
        wav + "\r\n");
    ASSERT_NE(model, std::string::npos) << raw;
    ASSERT_NE(temperature, std::string::npos) << raw;
    ASSERT_NE(file, std::string::npos) << raw;
    EXPECT_LT(model, temperature);
    EXPECT_LT(temperature, file);
    // Text parts carry no Content-Type line of their own.
    EXPECT_EQ(raw.substr(model, file - model).find("Content-Type"), std::string::npos);
}

TEST(HttpClient, RedirectsAreReturnedNotFollowed) {
    Loopback<httplib::Server> loop;
    int target_hits = 0;
    loop.server().Get("/old", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/new", 302);
    });
    loop.server().Get("/new", [&](const httplib::Request&, httplib::Response& res) {
        ++target_hits;
        res.set_content("moved", "text/plain");
    });
    loop.start();

    HttpRequest request;
    request.url = loop.url("/old");
    const HttpResponse response = HttpClient().send(request);
    EXPECT_TRUE(response.received());
    EXPECT_FALSE(response.is_success());
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.header("Location"), "/new");
    // A count of zero on the target proves the client did not follow the Location header itself.
    EXPECT_EQ(target_hits, 0);
}

TEST(HttpClient, RefusedConnectionIsReportedAsCouldNotConnect) {
    const int port = closed_port();
    HttpRequest request;
    // Secrets sit in the query string and the header so the check on error_text below can show
    // neither is echoed.
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/x?code=secret-code-123";
    request.headers = {{"Authorization", "Bearer secret-token-456"}};
    const HttpResponse response = HttpClient().send(request);
    EXPECT_EQ(response.error, HttpError::COULD_NOT_CONNECT);
    EXPECT_TRUE(response.is_network_failure());
    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.error_text.empty());
    EXPECT_EQ(response.error_text.find("secret"), std::string::npos) << response.error_text;
}

TEST(HttpClient, SilentServerHitsTheReadTimeOut) {
    Loopback<httplib::Server> loop;
    Gate gate;
    // The handler blocks until the test opens the gate after send returns; without opening it,
    // stopping the server would wait on this handler.
    loop.server().Get("/silent", [&gate](const httplib::Request&, httplib::Response& res) {
        gate.wait();
        res.set_content("late", "text/plain");
    });
    loop.start();

    HttpRequest request;
    request.url = loop.url("/silent");
    request.timeouts.read = 200ms;
    const HttpResponse response = HttpClient().send(request);
    gate.open();
    EXPECT_EQ(response.error, HttpError::TIMED_OUT);
    EXPECT_TRUE(response.is_network_failure());
    EXPECT_NE(response.error_text.find("No response from the server"), std::string::npos);
}

TEST(HttpClient, SlowButSteadyResponseOutlastsTheReadTimeOut) {
    // 25 chunks, each well inside the read time-out, together well beyond it; the time-out
    // leaves room for a thread that a loaded machine holds back for a while. A type the stand-in
    // does not compress: gzip would hold the chunks back and send them together at the end.
    const auto drip = [](size_t offset, httplib::DataSink& sink) {
        // offset is the number of bytes sent so far, one per call, so the stream ends after 25
        // writes: 25 × 100 ms is 2.5 s, beyond the 2 s read time-out, while each gap is only 100
        // ms.
        if (offset >= 25) {
            sink.done();
            return true;
        }
        std::this_thread::sleep_for(100ms);
        sink.write("x", 1);
        return true;
    };
    Loopback<httplib::Server> loop;
    loop.server().Get("/drip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", drip);
    });
    loop.start();

    HttpRequest request;
    request.url = loop.url("/drip");
    request.timeouts.read = 2s;
    const HttpResponse response = HttpClient().send(request);
    ASSERT_TRUE(response.is_success()) << response.error_text;
    EXPECT_EQ(response.body, std::string(25, 'x'));
}

TEST(HttpClient, CancelFlagAbandonsTheCall) {
    Loopback<httplib::Server> loop;
    Gate gate;
    std::atomic<bool> cancel{false};
    loop.server().Get("/wait", [&](const httplib::Request&, httplib::Response&) {
        // Setting the flag from the handler means the request is already in flight, so the client
        // must notice cancellation while it waits for the answer.
        cancel = true;
        gate.wait();
    });
    loop.start();

    HttpRequest request;
    request.url = loop.url("/wait");
    request.cancel = &cancel;
    const HttpResponse response = HttpClient().send(request);
    gate.open();
    EXPECT_EQ(response.error, HttpError::CANCELLED);
    // A cancelled call is the caller's choice and is not counted as a network failure.
    EXPECT_FALSE(response.is_network_failure());
}

TEST(HttpClient, HeaderWithLineBreakIsRefusedBeforeSending) {
    Loopback<httplib::Server> loop;
    int hits = 0;
    loop.server().Get("/x", [&hits](const httplib::Request&, httplib::Response&) { ++hits; });
    loop.start();

    HttpRequest request;
    request.url = loop.url("/x");
    // The CRLF would smuggle an extra header line; the client must refuse it without contacting
    // the server and without echoing the token in its error text.
    request.headers = {{"Authorization", "Bearer t\r\nX-Evil: 1"}};
    const HttpResponse response = HttpClient().send(request);
    EXPECT_EQ(response.error, HttpError::OTHER);
    EXPECT_EQ(response.error_text.find("Bearer"), std::string::npos);
    EXPECT_EQ(hits, 0);
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
    HttpRequest request;
    request.url = "file:///etc/passwd";
    const HttpResponse response = HttpClient().send(request);
    EXPECT_EQ(response.error, HttpError::OTHER);
    EXPECT_TRUE(response.body.empty());
}

TEST(HttpClient, ConcurrentCallsFromManyThreads) {
    Loopback<httplib::Server> loop;
    // The regex group captures the number in the path and the handler sends it back as the body.
    loop.server().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.matches[1].str(), "text/plain");
    });
    loop.start();

    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so no lock is needed; all threads are joined before
    // the slots are read.
    std::vector<std::string> bodies(8);
    for (size_t i = 0; i < bodies.size(); ++i) {
        threads.emplace_back([&, i] {
            HttpRequest request;
            request.url = loop.url("/n/" + std::to_string(i));
            bodies[i] = HttpClient().send(request).body;
        });
    }
    for (auto& thread : threads) thread.join();
    for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], std::to_string(i));
}

// A self-signed certificate for "127.0.0.1", written as PEM files.
void write_self_signed(const std::filesystem::path& cert_file,
                       const std::filesystem::path& key_file) {
    // ASSERT_NE in a void helper returns only from the helper, so the calling test carries on even
    // if key generation failed.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The certificate is valid from one hour before now to one hour after.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject and the certificate is signed with its own key, which makes it
    // self-signed and trusted by no authority.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    FILE* out = std::fopen(cert_file.c_str(), "w");
    PEM_write_X509(out, cert);
    std::fclose(out);
    out = std::fopen(key_file.c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
}

TEST(HttpClient, UntrustedCertificateIsRefused) {
    // The process id keeps the folder apart from concurrent runs of the same test.
    const auto dir =
        std::filesystem::temp_directory_path() / ("wrenfold-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    write_self_signed(dir / "cert.pem", dir / "key.pem");

    int hits = 0;
    {
        // The inner block ends the server's lifetime, joining its thread, before hits is checked
        // below.
        Loopback<httplib::SSLServer> loop((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
        ASSERT_TRUE(loop.server().is_valid());
        loop.server().Get("/secure", [&hits](const httplib::Request&, httplib::Response& res) {
            ++hits;
            res.set_content("secret", "text/plain");
        });
        loop.start();

        HttpRequest request;
        request.url = loop.url("/secure", "https");
        const HttpResponse response = HttpClient().send(request);
        // The handshake must fail on the unknown issuer, so no request reaches the handler and no
        // body comes back.
        EXPECT_EQ(response.error, HttpError::TLS) << response.error_text;
        EXPECT_TRUE(response.is_network_failure());
        EXPECT_TRUE(response.body.empty());
    }
    EXPECT_EQ(hits, 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wrenfold
