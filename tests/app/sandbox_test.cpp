// The sandbox of test-env as the program tests rely on it: the real program, built with its
// real compiled-in addresses, must reach stand-ins on those hosts over verified TLS, must not
// reach anything else, and must keep its data away from the developer's own config folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "build_config.h"
#include "foundation/app_paths.h"
#include "net/http_client.h"

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string host_of(std::string_view url) {
    url.remove_prefix(url.find("://") + 3);
    return std::string(url.substr(0, url.find_first_of(":/")));
}

// A TLS server on the given host's port 443 with the sandbox's certificate.
class TlsServer {
public:
    explicit TlsServer(const std::string& host)
        : server_(env("WRENFOLD_SANDBOX_CERT").c_str(), env("WRENFOLD_SANDBOX_KEY").c_str()) {
        server_.Get("/probe", [host](const httplib::Request&, httplib::Response& res) {
            res.set_content("served " + host, "text/plain");
        });
        bound_ = server_.bind_to_port(host.c_str(), 443);
        if (!bound_) return;
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~TlsServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    bool bound() const { return bound_; }

private:
    httplib::SSLServer server_;
    bool bound_ = false;
    std::thread thread_;
};

TEST(Sandbox, CompiledInHttpsAddressesReachStandInsOverVerifiedTls) {
    ASSERT_FALSE(env("WRENFOLD_SANDBOX_CERT").empty()) << "not run under test-env --sandbox";
    for (const std::string_view url :
         {wrenfold::build::WEBSITE_URL, wrenfold::build::BACKEND_URL_PROD}) {
        const std::string host = host_of(url);
        TlsServer server(host);
        ASSERT_TRUE(server.bound()) << host;
        wrenfold::HttpRequest request;
        request.url = std::string(url) + "/probe";
        const wrenfold::HttpResponse response = wrenfold::HttpClient().send(request);
        ASSERT_TRUE(response.received()) << url << ": " << response.error_text;
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "served " + host);
    }
}

TEST(Sandbox, NothingBeyondLoopbackAndNoOtherCertificateIsTrusted) {
    // A host outside the sandbox is not resolved, whatever the machine's network.
    wrenfold::HttpRequest outside;
    outside.url = "https://www.example.com/";
    outside.timeouts.connect = std::chrono::seconds(5);
    EXPECT_EQ(wrenfold::HttpClient().send(outside).error, wrenfold::HttpError::COULD_NOT_CONNECT);

    // The certificate is for the served names only: the same server under another name fails.
    TlsServer server("127.0.0.2");
    ASSERT_TRUE(server.bound());
    wrenfold::HttpRequest by_address;
    by_address.url = "https://127.0.0.2/probe";
    EXPECT_EQ(wrenfold::HttpClient().send(by_address).error, wrenfold::HttpError::TLS);
}

TEST(Sandbox, DeveloperBuildDataGoesToTheScratchConfigFolder) {
    if (wrenfold::build::PACKAGED) GTEST_SKIP() << "a packaged build keeps its data below HOME";
    const std::filesystem::path config = wrenfold::get_config_dir();
    EXPECT_EQ(config, std::filesystem::path(wrenfold::build::SOURCE_ROOT) / "config");
    std::ofstream(config / "sandbox-probe") << "probe";
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(env("WRENFOLD_SANDBOX_CONFIG")) /
                                        "sandbox-probe"));
}

}  // namespace
