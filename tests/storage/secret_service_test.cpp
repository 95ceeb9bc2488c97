// The real Secret Service: a private D-Bus session with an unlocked gnome-keyring (test-env
// --keyring). The data key round-trips through libsecret and other tools see it, and a keyring
// locked under the client costs neither the key nor the stored session.
#include <gio/gio.h>

#include <cstring>

#include "platform/posix/secret_service_store.h"
#include "storage/user_storage.h"
#include "storage_test_support.h"

namespace wrenfold {
namespace {

using platform::CredentialStatus;
using test::LogCapture;
namespace fs = std::filesystem;

std::string run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    std::size_t n = 0;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pipe) pclose(pipe);
    return out;
}

// The "login" collection of the test's gnome-keyring, locked and unlocked as a desktop
// session does it. Lock is the Secret Service's own method; unlocking uses gnome-keyring's
// password interface, since the standard Unlock wants a prompt that nobody can answer here.
class LoginCollection {
public:
    LoginCollection() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {}
    ~LoginCollection() {
        if (bus_) g_object_unref(bus_);
    }
    LoginCollection(const LoginCollection&) = delete;
    LoginCollection& operator=(const LoginCollection&) = delete;

    bool lock() {
        GVariantBuilder paths;
        g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
        g_variant_builder_add(&paths, "o", PATH);
        return call("org.freedesktop.Secret.Service", "Lock", g_variant_new("(ao)", &paths));
    }

    // test-env unlocks the keyring with this password when it starts it.
    bool unlock(const char* password = "wrenfold-test") {
        GVariant* opened = raw_call("org.freedesktop.Secret.Service", "OpenSession",
                                    g_variant_new("(sv)", "plain", g_variant_new_string("")));
        if (!opened) return false;
        GVariant* output = nullptr;
        const char* session = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1),
            "text/plain");
        const bool unlocked =
            call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                 "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", PATH, secret));
        g_variant_unref(output);
        g_variant_unref(opened);
        return unlocked;
    }

private:
    static constexpr const char* PATH = "/org/freedesktop/secrets/collection/login";

    GVariant* raw_call(const char* interface, const char* method, GVariant* arguments) {
        if (!bus_) return nullptr;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method,
            arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (error) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }
    bool call(const char* interface, const char* method, GVariant* arguments) {
        GVariant* reply = raw_call(interface, method, arguments);
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }

    GDBusConnection* bus_;
};

TEST(SecretService, RoundTripsSecretsThatOtherToolsSee) {
    auto store = platform::make_secret_service_store();
    EXPECT_EQ(store->read("wrenfold_test", "encryption_key").status, CredentialStatus::NOT_FOUND);

    const std::string key = Fernet::generate_key().str();
    const auto written = store->write("wrenfold_test", "encryption_key", key);
    ASSERT_EQ(written.status, CredentialStatus::OK) << written.error;
    const auto read = store->read("wrenfold_test", "encryption_key");
    EXPECT_EQ(read.status, CredentialStatus::OK) << read.error;
    EXPECT_EQ(read.secret, key);
    EXPECT_EQ(run("secret-tool lookup service wrenfold_test username encryption_key"), key);

    // Replaced in place; other user names are other entries; text beyond ASCII survives.
    const std::string text = "p\xC3\xA4ss \xE2\x82\xAC";
    ASSERT_EQ(store->write("wrenfold_test", "encryption_key", text).status, CredentialStatus::OK);
    EXPECT_EQ(store->read("wrenfold_test", "encryption_key").secret, text);
    EXPECT_EQ(store->read("wrenfold_test", "someone_else").status, CredentialStatus::NOT_FOUND);

    // An item another tool stored under the same attributes is found.
    run("printf other-secret | secret-tool store --label=x service wrenfold_tool username bob");
    EXPECT_EQ(store->read("wrenfold_tool", "bob").secret, "other-secret");
}

TEST(SecretService, TheKeyChainKeepsItsKeyThere) {
    platform::setup_keyring();  // the process-wide store, as the program selects it at start
    const fs::path dir = test::scratch_dir();
    SecureStorageOptions options;
    options.fallback_key_path = dir / ".keyfile.enc";
    LogCapture log("utils.secure_storage");
    const std::string key = SecureStorage(options).get_encryption_key_with_fallback().str();
    EXPECT_TRUE(log.contains("INFO New key saved to keyring")) << log.all();
    EXPECT_FALSE(fs::exists(dir / ".keyfile.enc"));
    EXPECT_EQ(run("secret-tool lookup service wrenfold_client username encryption_key"), key);

    log.clear();
    EXPECT_EQ(SecureStorage(options).get_encryption_key_with_fallback().str(), key);
    EXPECT_TRUE(log.contains("INFO Encryption key retrieved from keyring")) << log.all();

    // The whole road: a session saved and read back under that key.
    SecureFileStorage file(dir / "config" / "wrenfold_auth_token", options);
    ASSERT_TRUE(file.set_item("session", "{}"));
    EXPECT_EQ(file.get_item("session"), "{}");
    EXPECT_EQ(Fernet(key).decrypt(test::read_file(dir / "config" / "wrenfold_auth_token")),
              R"({"session":"{}"})");
}

TEST(SecretService, ALockedKeyringCostsNeitherTheKeyNorTheSession) {
    platform::setup_keyring();
    const fs::path dir = test::scratch_dir();
    const fs::path session_file = dir / "config" / "wrenfold_auth_token";
    SecureStorageOptions options;
    options.fallback_key_path = dir / ".keyfile.enc";
    SecureFileStorage file(session_file, options);
    ASSERT_TRUE(file.set_item("session", "the user's session"));
    const std::string key =
        run("secret-tool lookup service wrenfold_client username encryption_key");
    ASSERT_EQ(key.size(), 44u);
    const std::string stored = test::read_file(session_file);

    // Locked, as after a dismissed unlock prompt or a login that did not unlock the keyring.
    LoginCollection login;
    ASSERT_TRUE(login.lock());
    auto store = platform::make_secret_service_store();
    const auto locked = store->read("wrenfold_client", "encryption_key");
    EXPECT_EQ(locked.status, CredentialStatus::FAILED);
    EXPECT_NE(locked.error.find("locked"), std::string::npos) << locked.error;
    // An entry that does not exist is still just missing.
    EXPECT_EQ(store->read("wrenfold_client", "nobody").status, CredentialStatus::NOT_FOUND);

    // No new key: the chain fails, and nothing is written anywhere.
    EXPECT_THROW(SecureStorage(options).get_encryption_key_with_fallback(), SecureStorageError);
    EXPECT_FALSE(file.get_item("session"));
    EXPECT_FALSE(file.set_item("session", "a session saved meanwhile"));
    EXPECT_EQ(test::read_file(session_file), stored);
    EXPECT_FALSE(fs::exists(dir / ".keyfile.enc"));

    // Once unlocked, the old key opens the stored session again.
    ASSERT_TRUE(login.unlock());
    EXPECT_EQ(run("secret-tool lookup service wrenfold_client username encryption_key"), key);
    EXPECT_EQ(file.get_item("session"), "the user's session");
}

}  // namespace
}  // namespace wrenfold
