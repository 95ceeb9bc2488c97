// A loopback stand-in of the maker's web site for the release check: serves the manifest path
// with the status and body the test sets, counts what was asked, and can hold a reply back.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace wrenfold::testing {

inline constexpr const char* MANIFEST_PATH = "/releases/wrenfold-release.json";

template <typename Server = httplib::Server>
class ReleaseSite {
public:
    template <typename... Args>
    explicit ReleaseSite(Args&&... args) : server_(std::forward<Args>(args)...) {
        server_.Get(MANIFEST_PATH, [this](const httplib::Request&, httplib::Response& res) {
            ++manifest_hits_;
            std::unique_lock lock(mutex_);
            released_cv_.wait(lock, [this] { return !hold_; });
            res.status = status_;
            res.set_content(body_, "application/json");
        });
    }
    ~ReleaseSite() {
        release();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    ReleaseSite(const ReleaseSite&) = delete;
    ReleaseSite& operator=(const ReleaseSite&) = delete;

    // More routes (redirects) go here before start().
    Server& server() { return server_; }

    // On a loopback port of its own, or on the given host and port (a sandbox's served host).
    bool start(std::string host = "127.0.0.1", int port = 0) {
        host_ = std::move(host);
        port_ = port == 0 ? server_.bind_to_any_port(host_.c_str())
                          : (server_.bind_to_port(host_.c_str(), port) ? port : -1);
        if (port_ <= 0) return false;
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
        return true;
    }
    std::string url(const std::string& path = MANIFEST_PATH) const {
        constexpr bool tls = !std::is_same_v<Server, httplib::Server>;
        return std::string(tls ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_) +
               path;
    }

    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    // The manifest stays unanswered until release(): a site slower than the client waits.
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
        }
        released_cv_.notify_all();
    }
    int manifest_hits() const { return manifest_hits_; }

private:
    Server server_;
    std::string host_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    int status_ = 200;
    std::string body_ = "{}";
    bool hold_ = false;
    std::atomic<int> manifest_hits_{0};
};

// A manifest naming `version` as the newest release; `extra` adds members to "latest".
inline std::string manifest(const std::string& version, const std::string& extra = "") {
    return R"({"wrenfold": {"latest": {"version": ")" + version + "\"" +
           (extra.empty() ? "" : ", " + extra) + "}}}";
}

}  // namespace wrenfold::testing
