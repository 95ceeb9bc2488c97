// The Secret Service store where there is none, and where one never answers: each call comes
// back (UNAVAILABLE or FAILED) instead of blocking, and the key chain acts on the difference.
#include <gio/gio.h>

#include <csignal>
#include <cstdlib>

#include "platform/posix/secret_service_store.h"
#include "storage_test_support.h"

namespace wrenfold {
namespace {

using platform::CredentialStatus;
using test::LogCapture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private bus with no service files, so nothing is ever activated on it.
class PrivateBus {
public:
    explicit PrivateBus(const fs::path& dir) {
        const fs::path config = dir / "bus.conf";
        test::write_file(
            config,
            R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>)");
        FILE* pipe = popen(("dbus-daemon --fork --config-file=" + config.string() +
                            " --print-address=1 --print-pid=1")
                               .c_str(),
                           "r");
        char line[512];
        if (pipe && fgets(line, sizeof line, pipe)) address = trim(line);
        if (pipe && fgets(line, sizeof line, pipe)) pid = std::atoi(line);
        if (pipe) pclose(pipe);
    }
    ~PrivateBus() {
        if (pid > 0) kill(pid, SIGTERM);
    }
    static std::string trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    std::string address;
    int pid = 0;
};

// Swallows every method call sent to it: a Secret Service that never answers (a prompt
// nobody can see behaves the same way).
GDBusMessage* drop_method_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

TEST(SecretServiceUnavailable, NoBusMeansNoStore) {
    // test-env runs every test with the session bus disabled.
    auto store = platform::make_secret_service_store();
    const auto read = store->read("wrenfold_client", "encryption_key");
    EXPECT_EQ(read.status, CredentialStatus::UNAVAILABLE) << read.error;
    EXPECT_EQ(store->write("wrenfold_client", "encryption_key", "k").status,
              CredentialStatus::UNAVAILABLE);

    // No address, no bus socket, but a display: no attempt to autolaunch a bus on it.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("DISPLAY", ":4242", 1);
    const auto no_address = store->read("wrenfold_client", "encryption_key");
    EXPECT_EQ(no_address.status, CredentialStatus::UNAVAILABLE);
    EXPECT_NE(no_address.error.find("No D-Bus session bus"), std::string::npos) << no_address.error;

    setenv("DBUS_SESSION_BUS_ADDRESS",
           ("unix:path=" + (test::scratch_dir() / "missing").string()).c_str(), 1);
    EXPECT_EQ(store->read("wrenfold_client", "encryption_key").status,
              CredentialStatus::UNAVAILABLE);
    unsetenv("DISPLAY");
}

TEST(SecretServiceUnavailable, ABusWithoutASecretServiceIsNoStore) {
    const fs::path dir = test::scratch_dir();
    PrivateBus bus(dir);
    ASSERT_FALSE(bus.address.empty());
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    const auto read =
        platform::make_secret_service_store()->read("wrenfold_client", "encryption_key");
    EXPECT_EQ(read.status, CredentialStatus::UNAVAILABLE) << read.error;
}

TEST(SecretServiceUnavailable, TheChainFallsBackToTheKeyFile) {
    platform::setup_keyring();
    const fs::path dir = test::scratch_dir();
    SecureStorageOptions options;
    options.fallback_key_path = dir / ".keyfile.enc";
    LogCapture log("utils.secure_storage");
    const std::string key = SecureStorage(options).get_encryption_key_with_fallback().str();
    EXPECT_TRUE(fs::exists(dir / ".keyfile.enc"));
    EXPECT_TRUE(log.contains("INFO New key saved to fallback file")) << log.all();
    EXPECT_EQ(SecureStorage(options).get_encryption_key_with_fallback().str(), key);
    EXPECT_TRUE(log.contains("INFO Encryption key retrieved from fallback file")) << log.all();
}

TEST(SecretServiceUnavailable, AServiceThatNeverAnswersTimesOutAndDestroysNothing) {
    const fs::path dir = test::scratch_dir();
    PrivateBus bus(dir);
    ASSERT_FALSE(bus.address.empty());
    GError* error = nullptr;
    GDBusConnection* silent = g_dbus_connection_new_for_address_sync(
        bus.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(silent, nullptr) << (error ? error->message : "");
    g_dbus_connection_add_filter(silent, drop_method_calls, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        silent, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_NE(owned, nullptr) << (error ? error->message : "");
    g_variant_unref(owned);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);

    auto store =
        std::shared_ptr<platform::CredentialStore>(platform::make_secret_service_store(200ms));
    const auto read = store->read("wrenfold_client", "encryption_key");
    EXPECT_EQ(read.status, CredentialStatus::FAILED);
    EXPECT_EQ(read.error, "Secret Service did not answer within 200 ms");

    // The key may well be in there: the chain fails rather than make and store a new one.
    SecureStorageOptions options;
    options.credential_store = store;
    options.fallback_key_path = dir / ".keyfile.enc";
    EXPECT_THROW(SecureStorage(options).get_encryption_key_with_fallback(), SecureStorageError);
    EXPECT_FALSE(fs::exists(dir / ".keyfile.enc"));
    g_object_unref(silent);
}

}  // namespace
}  // namespace wrenfold
