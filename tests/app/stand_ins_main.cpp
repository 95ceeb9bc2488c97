// Serves the hosted services of the client on loopback until it is killed, for the tests and
// benchmarks that run the real `wrenfold` under test-env --sandbox, at this build's compiled-in
// addresses:
//  - the Supabase project (Auth and the Data API) at the project URL, taking the compiled-in
//    anon key, with one user;
//  - the transcription backend over HTTPS: the strict multipart/WAV checks, a User-Agent with
//    the client's version, and a bearer that must be a live access token of that project;
//  - the release manifest over HTTPS on the web site (404 until the test sets it).
// A plain-HTTP control channel on 127.0.0.1 sets the answers and reports what arrived:
//   PUT /transcription {"status": 200, "body": "...", "content_type": "...", "delay_ms": 0}
//   PUT /manifest      {"status": 200, "body": "..."}
//   GET /report        what each service received, and every problem found
//   GET /secrets       every token and code handed out (for "never in the log" checks)
//
//   wrenfold_stand_ins --ready-file PATH --record-dir DIR [--user-email E] [--user-name N]
//
// The control port is written to the ready file once every service listens. Received
// recordings are kept in the record folder as upload-N.wav.
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "supabase_stub.h"
#include "transcription_stand_in.h"

namespace {

using nlohmann::json;
using wrenfold::testing::ReceivedRequest;

// Pieces of a compiled-in address; when the address names no port, the port comes from the scheme.
struct Url {
    std::string scheme;
    std::string host;
    int port = 0;
    std::string path;  // without a trailing "/"
};

Url parse_url(std::string_view text) {
    Url url;
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos)
        throw std::runtime_error("not a URL: " + std::string(text));
    url.scheme = text.substr(0, scheme_end);
    text.remove_prefix(scheme_end + 3);
    const std::size_t path_start = std::min(text.find('/'), text.size());
    std::string_view authority = text.substr(0, path_start);
    // Trailing slashes are dropped so that routes can append "/v1/transcribe" or "/releases/..."
    // without a doubled slash.
    url.path = text.substr(path_start);
    while (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
    const std::size_t colon = authority.rfind(':');
    url.port = url.scheme == "https" ? 443 : 80;
    if (colon != std::string_view::npos) {
        url.port = std::stoi(std::string(authority.substr(colon + 1)));
        authority = authority.substr(0, colon);
    }
    url.host = authority;
    return url;
}

std::int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One settable answer; delay_ms is slept in the serving thread before the reply is written.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;
};

class StandIns {
public:
    StandIns(std::filesystem::path record_dir, const std::string& email,
             const std::string& full_name)
        : record_dir_(std::move(record_dir)),
          user_{"5f0c6b9e-2d47-4a8e-9c31-7b2a1e4d6f80", email, full_name},
          full_name_(full_name),
          supabase_(make_supabase()),
          site_(parse_url(wrenfold::WEBSITE_URL)),
          backend_(parse_url(wrenfold::get_backend_url())) {
        supabase_.add_user(user_);
        transcription_.body = json{{"transcription", "hello"}}.dump();
        manifest_ = Reply{404, "Not Found", "text/plain", 0};
        // The exact User-Agent each upload must carry; any other value is recorded as a problem.
        user_agent_ = "Wrenfold-Client/" + std::string(wrenfold::APP_VERSION);

        // tls_server keys servers by host, so if the backend and the site shared a host, both
        // routes would land on one server.
        httplib::SSLServer& backend = tls_server(backend_);
        // The content-reader overload leaves the body unread, so transcribe() streams the
        // multipart parts itself.
        backend.Post(
            backend_.path + "/v1/transcribe",
            [this](const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) { transcribe(req, res, reader); });
        httplib::SSLServer& site = tls_server(site_);
        site.Get(site_.path + "/releases/wrenfold-release.json",
                 [this](const httplib::Request&, httplib::Response& res) {
                     // The reply is copied under the lock and sent after it, so a delayed answer
                     // does not block the control channel or other handlers.
                     Reply reply;
                     {
                         std::lock_guard lock(mutex_);
                         ++manifest_requests_;
                         reply = manifest_;
                     }
                     respond(res, reply);
                 });
        // Registered after the real routes: httplib tries handlers in registration order, so these
        // ".*" patterns catch only what nothing earlier matched.
        for (auto& [host, server] : tls_servers_) {
            // Anything else the client asks of these hosts is a fault of the client.
            const auto unexpected = [this, host = host](const httplib::Request& req,
                                                        httplib::Response& res) {
                // Recorded instead of thrown, so the fault shows in /report while the client just
                // sees a 404.
                problem("unexpected request: " + req.method + " https://" + host + req.path);
                res.status = 404;
            };
            server->Get(".*", unexpected);
            server->Post(".*", unexpected);
            server->Put(".*", unexpected);
            server->Delete(".*", unexpected);
        }
        control_routes();
    }

    // All servers are stopped before any join, since each listening thread returns only after its
    // server stops; threads_ is empty if start() never launched them.
    ~StandIns() {
        for (httplib::Server* server : all_servers()) server->stop();
        for (std::thread& thread : threads_) thread.join();
    }

    // Binds every server; throws when one cannot listen.
    int start() {
        for (auto& [host, server] : tls_servers_) {
            // A host that is the backend's takes the backend's port; every other host takes the
            // site's.
            const int port = host == backend_.host ? backend_.port : site_.port;
            if (!server->bind_to_port(host.c_str(), port)) {
                throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) +
                                         " (run under test-env --sandbox)");
            }
        }
        // The control channel takes any free loopback port; main writes that port to the ready
        // file.
        const int control_port = control_.bind_to_any_port("127.0.0.1");
        if (control_port <= 0) throw std::runtime_error("cannot listen for control");
        // Threads start only after every bind has succeeded, so a failed bind throws with nothing
        // yet running.
        for (httplib::Server* server : all_servers()) {
            threads_.emplace_back([server] { server->listen_after_bind(); });
        }
        // Returns only once every loop runs, so the ready file never announces a service that
        // cannot yet answer.
        for (httplib::Server* server : all_servers()) {
            while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return control_port;
    }

private:
    wrenfold::testing::SupabaseStub make_supabase() {
        const Url url = parse_url(wrenfold::SUPABASE_URL);
        if (url.scheme != "http" || url.host != "127.0.0.1" || !url.path.empty()) {
            throw std::runtime_error("the stand-in serves a project at http://127.0.0.1:PORT only");
        }
        wrenfold::testing::SupabaseStubOptions options;
        options.port = url.port;
        options.anon_key = std::string(wrenfold::SUPABASE_ANON_KEY);
        return wrenfold::testing::SupabaseStub(std::move(options));
    }

    httplib::SSLServer& tls_server(const Url& url) {
        if (url.scheme != "https") throw std::runtime_error("not an https address: " + url.host);
        // operator[] inserts an empty pointer for a new host, which the block below fills; a
        // second call for the same host returns the existing server.
        auto& server = tls_servers_[url.host];
        if (!server) {
            const char* cert = std::getenv("WRENFOLD_SANDBOX_CERT");
            const char* key = std::getenv("WRENFOLD_SANDBOX_KEY");
            if (!cert || !key)
                throw std::runtime_error("no sandbox certificate (test-env --sandbox)");
            server = std::make_unique<httplib::SSLServer>(cert, key);
            // is_valid is false when the certificate or key could not be loaded, so a bad path
            // fails start-up here instead of at the first handshake.
            if (!server->is_valid())
                throw std::runtime_error("the sandbox certificate did not load");
            // Production servers answer without Nagle's delay; left on, the small reply waits
            // for the client's delayed ACK and ~40 ms of stand-in time looks like the client's.
            server->set_tcp_nodelay(true);
        }
        return *server;
    }

    std::vector<httplib::Server*> all_servers() {
        std::vector<httplib::Server*> servers{&control_};
        for (auto& entry : tls_servers_) servers.push_back(entry.second.get());
        return servers;
    }

    // Takes mutex_ itself, so it must not be called while mutex_ is held, since std::mutex is not
    // recursive.
    void problem(const std::string& text) {
        std::lock_guard lock(mutex_);
        problems_.push_back(text);
    }

    static void respond(httplib::Response& res, const Reply& reply) {
        if (reply.delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type.c_str());
    }

    // Gathers what arrived into a ReceivedRequest, checks headers, streams and checks the form,
    // derives the sample count, saves the WAV, then records the entry and answers with the current
    // transcription reply.
    void transcribe(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& reader) {
        const std::int64_t arrived = unix_ms();
        ReceivedRequest received;
        received.authorization = req.get_header_value("Authorization");
        received.user_agent = req.get_header_value("User-Agent");
        received.content_type = req.get_header_value("Content-Type");
        auto& problems = received.problems;
        // The token after the 7-character "Bearer " prefix must be one the Supabase stub considers
        // a live access token; a non-empty reason means it is not.
        if (!received.authorization.starts_with("Bearer ")) {
            problems.push_back("no bearer token");
        } else if (const std::string why =
                       supabase_.access_token_problem(received.authorization.substr(7));
                   !why.empty()) {
            problems.push_back("bearer is no live access token: " + why);
        }
        // get_header_value returns a single value, so duplicated headers are caught by counting
        // them.
        if (req.get_header_value_count("Authorization") != 1 ||
            req.get_header_value_count("User-Agent") != 1) {
            problems.push_back("Authorization and User-Agent must each come once");
        }
        if (received.user_agent != user_agent_)
            problems.push_back("User-Agent: " + received.user_agent);
        if (!received.content_type.starts_with("multipart/form-data; boundary=")) {
            problems.push_back("Content-Type: " + received.content_type);
        }
        // Only a multipart body is read; any other body leaves parts empty and skips the form
        // check.
        if (req.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& header) {
                    received.parts.push_back(
                        {header.name, header.filename, header.content_type, {}});
                    return true;
                },
                [&](const char* data, std::size_t length) {
                    if (received.parts.empty()) return false;
                    received.parts.back().data.append(data, length);
                    return true;
                });
            wrenfold::testing::check_transcription_form(received);
        }
        json entry = {{"arrived_unix_ms", arrived}, {"user_agent", received.user_agent}};
        // 44 bytes is the canonical WAV header, and the rest is read as 16-bit samples: 32044
        // bytes give 16000 samples, which at 16000 per second is 1.0 s, and duration_seconds must
        // match that within 0.01.
        if (const auto* file = received.part("file"); file && file->data.size() >= 44) {
            const double samples = static_cast<double>((file->data.size() - 44) / 2);
            entry["samples"] = samples;
            const auto* duration = received.part("duration_seconds");
            try {
                if (!duration || std::abs(std::stod(duration->data) - samples / 16000.0) > 0.01) {
                    problems.push_back("duration_seconds does not match the WAV");
                }
            } catch (const std::exception&) {
                // std::stod throws on text with no leading number; a missing part is already
                // counted as a mismatch above.
                problems.push_back("duration_seconds is no number");
            }
            std::lock_guard lock(mutex_);
            const auto path =
                record_dir_ / ("upload-" + std::to_string(uploads_.size() + 1) + ".wav");
            std::ofstream(path, std::ios::binary) << file->data;
            entry["wav"] = path.string();
        }
        entry["problems"] = problems;
        Reply reply;
        {
            std::lock_guard lock(mutex_);
            for (const std::string& p : problems) problems_.push_back("transcription: " + p);
            uploads_.push_back(entry);
            reply = transcription_;
        }
        respond(res, reply);
    }

    void control_routes() {
        // Members absent from the JSON keep the given defaults, except delay_ms, which falls back
        // to 0; malformed JSON or a member of the wrong type throws, and the exception handler
        // turns that into a 400.
        const auto read_reply = [](const std::string& body, Reply defaults) {
            const json given = json::parse(body);
            defaults.status = given.value("status", defaults.status);
            defaults.body = given.value("body", defaults.body);
            defaults.content_type = given.value("content_type", defaults.content_type);
            defaults.delay_ms = given.value("delay_ms", 0);
            return defaults;
        };
        control_.Put("/transcription", [this, read_reply](const httplib::Request& req,
                                                          httplib::Response& res) {
            std::lock_guard lock(mutex_);
            // Each PUT replaces the whole reply: {} gives status 200 with an empty JSON body, not
            // the previous answer.
            transcription_ = read_reply(req.body, Reply{200, "", "application/json", 0});
            res.status = 204;
        });
        control_.Put("/manifest",
                     [this, read_reply](const httplib::Request& req, httplib::Response& res) {
                         std::lock_guard lock(mutex_);
                         manifest_ = read_reply(req.body, Reply{200, "", "application/json", 0});
                         res.status = 204;
                     });
        control_.Get("/report", [this](const httplib::Request&, httplib::Response& res) {
            json supabase;
            for (const char* route : {"authorize", "token:pkce", "token:refresh_token", "user",
                                      "logout", "select:users", "rpc:update_user_app_activity"}) {
                supabase[route] = supabase_.count(route);
            }
            std::lock_guard lock(mutex_);
            const json report = {
                {"supabase", supabase},
                {"rpc_calls", supabase_.rpc_calls()},
                {"user", {{"id", user_.id}, {"email", user_.email}, {"full_name", full_name_}}},
                {"manifest_requests", manifest_requests_},
                {"uploads", uploads_},
                {"problems", problems_}};
            res.set_content(report.dump(), "application/json");
        });
        control_.Get("/secrets", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(json(supabase_.secrets()).dump(), "application/json");
        });
        // Any exception a control handler throws, such as a JSON parse error, becomes a 400 with a
        // fixed text.
        control_.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
                res.status = 400;
                res.set_content("bad control request", "text/plain");
            });
    }

    std::filesystem::path record_dir_;
    wrenfold::testing::StubUser user_;
    std::string full_name_;
    wrenfold::testing::SupabaseStub supabase_;
    Url site_;
    Url backend_;
    std::map<std::string, std::unique_ptr<httplib::SSLServer>> tls_servers_;
    httplib::Server control_;
    std::vector<std::thread> threads_;

    // Guards the replies, the manifest count, uploads_ and problems_, which handler threads and
    // the control channel touch concurrently.
    std::mutex mutex_;
    Reply transcription_;
    Reply manifest_;
    std::string user_agent_;
    int manifest_requests_ = 0;
    json uploads_ = json::array();
    std::vector<std::string> problems_;
};

}  // namespace

// Options come in name-value pairs; a trailing name without a value is ignored, so a required
// option given that way ends in the usage message.
int main(int argc, char** argv) {
    std::string ready_file;
    std::filesystem::path record_dir;
    std::string email = "ada.lovelace@example.com";
    std::string full_name = "Ada Lovelace";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--ready-file")
            ready_file = argv[i + 1];
        else if (option == "--record-dir")
            record_dir = argv[i + 1];
        else if (option == "--user-email")
            email = argv[i + 1];
        else if (option == "--user-name")
            full_name = argv[i + 1];
        else {
            std::cerr << "wrenfold_stand_ins: unknown option " << option << "\n";
            return 2;
        }
    }
    if (ready_file.empty() || record_dir.empty()) {
        std::cerr
            << "usage: wrenfold_stand_ins --ready-file PATH --record-dir DIR [--user-email E] "
               "[--user-name N]\n";
        return 2;
    }
    // Served threads must not take the termination signals: the main thread waits for them.
    sigset_t stop;
    // The mask is set before any thread is created, since threads inherit it; the signals then
    // stay pending until sigwait takes them.
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // A write to a socket the client has closed then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    try {
        std::filesystem::create_directories(record_dir);
        StandIns stand_ins(record_dir, email, full_name);
        const int port = stand_ins.start();
        // Written under another name and renamed, so a watcher of the ready file never reads a
        // partial port.
        const std::string temporary = ready_file + ".tmp";
        std::ofstream(temporary) << port << "\n";
        std::filesystem::rename(temporary, ready_file);
        int received = 0;
        // Blocks until SIGTERM or SIGINT; leaving the try block then runs the StandIns destructor,
        // which stops and joins every server.
        sigwait(&stop, &received);
    } catch (const std::exception& error) {
        std::cerr << "wrenfold_stand_ins: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
