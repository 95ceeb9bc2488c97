// The real Secret Service: a private D-Bus session with an unlocked gnome-keyring (test-env
// --keyring). The data key round-trips through libsecret and other tools see it.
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

}  // namespace
}  // namespace wrenfold
