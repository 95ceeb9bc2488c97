// Map encryption and the encrypted session file.
#include <sys/stat.h>

#include "storage_test_support.h"

namespace wrenfold {
namespace {

using platform::MemoryCredentialStore;
using test::LogCapture;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

// The fixture stores its key under these two names, and the storage finds it there without making
// a new one.
const std::string SVC(SERVICE_NAME);
const std::string USR(KEYRING_USERNAME);

// Each test gets a fresh scratch folder, an in-memory store preloaded with a generated key, and a
// SecureStorage over both, so tokens can be checked directly with Fernet(key).
class SessionFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test::scratch_dir();
        store = std::make_shared<MemoryCredentialStore>();
        key = Fernet::generate_key().str();
        store->put(SVC, USR, key);
        storage = std::make_unique<SecureStorage>(test::options_for(store, dir));
    }
    // Returns the message of any std::exception, or "(no error)" so that a call which should have
    // thrown fails the EXPECT_EQ instead of passing silently.
    std::string error_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }

    fs::path dir;
    std::shared_ptr<MemoryCredentialStore> store;
    std::string key;
    std::unique_ptr<SecureStorage> storage;
};

TEST_F(SessionFiles, MapsKeepOrderAndTextsAndThePlaintextIsAscii) {
    Json map = Json::object();
    map["b"] = "caf\xC3\xA9";
    map["a"] = "\xF0\x9F\x98\x80 \"q\" \\ \n";
    const std::string token = storage->encrypt_data(map);
    const Json back = storage->decrypt_data(token);
    EXPECT_EQ(back.dump(), map.dump());
    // Insertion order is kept: "b" comes first although "a" sorts earlier.
    EXPECT_EQ(back.begin().key(), "b");

    const std::string plain = Fernet(key).decrypt(token);
    EXPECT_EQ(plain, R"({"b":"caf\u00e9","a":"\ud83d\ude00 \"q\" \\ \n"})");
    EXPECT_NE(storage->encrypt_data(map), token);  // fresh IV each time

    const std::string empty = storage->encrypt_data(Json::object());
    // Fernet layout for "{}": 1 version + 8 timestamp + 16 IV + 16 ciphertext (2 bytes padded to
    // one block) + 32 HMAC = 73 bytes, which base64url encodes to 100 characters.
    EXPECT_EQ(empty.size(), 100u);
    EXPECT_EQ(storage->decrypt_data(empty), Json::object());
}

TEST_F(SessionFiles, TokensOfAnyAgeAndAnyJsonDecrypt) {
    const Fernet f(key);
    // Explicit timestamps far in the past and future still decrypt, so no token age limit is
    // applied.
    EXPECT_EQ(storage->decrypt_data(f.encrypt(R"({"x":"1"})", 631152000)),
              Json({{"x", "1"}}));  // 1990
    EXPECT_EQ(storage->decrypt_data(f.encrypt(R"({"x":"2"})", 4102444800)),
              Json({{"x", "2"}}));  // 2100
    // Decryption accepts any JSON, here an array, even though encryption accepts only objects.
    EXPECT_EQ(storage->decrypt_data(f.encrypt(R"([1,"a"])")), Json::parse(R"([1,"a"])"));
}

TEST_F(SessionFiles, EncryptionAndDecryptionErrors) {
    LogCapture log("utils.secure_storage");
    const std::string token = storage->encrypt_data({{"k", "v"}});
    // Taken so the two bad-input calls below can be shown to fail before any key lookup.
    const int reads = store->read_count();

    EXPECT_EQ(error_of([&] { storage->encrypt_data(Json::array()); }), "Expected dict, got list");
    EXPECT_EQ(error_of([&] { storage->decrypt_data(""); }),
              "Decryption failed: Cannot decrypt empty data");
    EXPECT_EQ(store->read_count(), reads);  // neither consulted the key chain
    EXPECT_TRUE(log.contains("ERROR Invalid input type for encryption: Expected dict, got list"));
    EXPECT_TRUE(log.contains("ERROR Failed to decrypt data: Cannot decrypt empty data"));

    std::string changed = base64url_decode(token);
    // Byte 40 falls in the ciphertext, which starts at byte 25, so the HMAC check fails and the
    // error text after the colon is empty.
    changed[40] = static_cast<char>(changed[40] ^ 0x20);
    EXPECT_EQ(error_of([&] { storage->decrypt_data(base64url_encode(changed)); }),
              "Decryption failed: ");
    EXPECT_EQ(error_of([&] {
                  storage->decrypt_data(Fernet(Fernet::generate_key().view()).encrypt("{}"));
              }),
              "Decryption failed: ");
    // The empty underlying message leaves the log line ending right after the colon.
    EXPECT_TRUE(log.contains("ERROR Failed to decrypt data: \n"));
    const std::string not_json =
        error_of([&] { storage->decrypt_data(Fernet(key).encrypt("{oops")); });
    // rfind with position 0 checks for a prefix; the JSON parser's own text follows and is not
    // pinned down.
    EXPECT_EQ(not_json.rfind("Decryption failed: ", 0), 0u);
    EXPECT_GT(not_json.size(), std::string("Decryption failed: ").size());

    // Another key in the store: the next call uses it, and old tokens are refused.
    store->put(SVC, USR, Fernet::generate_key().str());
    // The replacement key is read from the store on this call, so the old token no longer
    // verifies.
    EXPECT_EQ(error_of([&] { storage->decrypt_data(token); }), "Decryption failed: ");
    // No key can be had at all.
    store->set_read_mode(MemoryCredentialStore::Mode::FAILING);
    // Each layer of the key chain prefixes its own context to the store's failure message.
    EXPECT_EQ(error_of([&] { storage->encrypt_data(Json::object()); }),
              "Encryption failed: Key management failed completely: Keyring read failed: The "
              "credential store is locked");
}

TEST_F(SessionFiles, AMapThatCannotBeWrittenStillLeavesTheNewKeyStored) {
    auto empty_store = std::make_shared<MemoryCredentialStore>();
    SecureStorage fresh(test::options_for(empty_store, dir));
    Json map = {{"k", std::string("\xFF\xFE")}};  // not UTF-8
    // The invalid UTF-8 makes serialization throw, but the key was already generated and written
    // to the empty store first.
    EXPECT_THROW(fresh.encrypt_data(map), InvalidArgumentError);
    EXPECT_TRUE(empty_store->peek(SVC, USR).has_value());
}

TEST_F(SessionFiles, SaveAndLoadWholeFiles) {
    const fs::path path = dir / "a" / "b" / "wrenfold_auth_token";
    LogCapture log("utils.secure_storage");
    storage->save_encrypted_session(Json::object(), path);
    // The file holds exactly the token text, so its size matches the 100-character empty-map
    // token.
    EXPECT_EQ(fs::file_size(path), 100u);
    EXPECT_TRUE(
        log.contains("INFO Encrypted session data saved to " + path.string() + " (100 bytes)"));
    EXPECT_EQ(storage->load_encrypted_session(path), Json::object());
    EXPECT_TRUE(
        log.contains("INFO Encrypted session data loaded from " + path.string() + " (100 bytes)"));

    // Owner-only: the file, and the folders made for it.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the file, and only the owner may enter the folder created
    // for it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A large map, then a small one: the small token alone remains.
    Json large = Json::object();
    // 200 entries of 50 characters make a token far longer than the small one written next, so any
    // leftover tail would show in the size check.
    for (int i = 0; i < 200; ++i) large["item" + std::to_string(i)] = std::string(50, 'x');
    storage->save_encrypted_session(large, path);
    const Json small = {{"session", "s"}};
    storage->save_encrypted_session(small, path);
    const std::string content = read_file(path);
    EXPECT_EQ(content.size(), 100u);
    EXPECT_EQ(Fernet(key).decrypt(content), R"({"session":"s"})");
    EXPECT_EQ(storage->load_encrypted_session(path), small);
    // Neither a temporary file nor any other entry remains beside the session file after two
    // saves.
    EXPECT_FALSE(fs::exists(dir / "a" / "b" / "wrenfold_auth_token.tmp"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "a" / "b")) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST_F(SessionFiles, SaveErrors) {
    LogCapture log("utils.secure_storage");
    write_file(dir / "plain", "x");
    // "plain" is a regular file, so the directories under it cannot be created.
    const std::string blocked = error_of(
        [&] { storage->save_encrypted_session(Json::object(), dir / "plain" / "sub" / "f"); });
    EXPECT_EQ(blocked.rfind("Save operation failed: Failed to create directory: ", 0), 0u)
        << blocked;

    EXPECT_EQ(error_of([&] { storage->save_encrypted_session(Json::object(), ""); }),
              "file_path must be a non-empty string");
    EXPECT_TRUE(log.contains(
        "ERROR Invalid input for save_encrypted_session: file_path must be a non-empty string"));
    // The type of session_data is checked before the path, so the empty path goes unreported here.
    EXPECT_EQ(error_of([&] { storage->save_encrypted_session(Json::array(), ""); }),
              "Expected dict for session_data, got list");
    // A null Json is reported with the type name "NoneType".
    EXPECT_EQ(error_of([&] { storage->save_encrypted_session(nullptr, dir / "f"); }),
              "Expected dict for session_data, got NoneType");

    // No key to be had: the existing file stays as it was.
    const fs::path path = dir / "kept";
    storage->save_encrypted_session({{"a", "1"}}, path);
    const std::string before = read_file(path);
    store->set_read_mode(MemoryCredentialStore::Mode::FAILING);
    EXPECT_EQ(
        error_of([&] {
            storage->save_encrypted_session({{"a", "2"}}, path);
        }).rfind("Save operation failed: Encryption failed: Key management failed completely: ", 0),
        0u);
    // Key retrieval fails before the file is opened, so the earlier content survives.
    EXPECT_EQ(read_file(path), before);
}

TEST_F(SessionFiles, LoadCases) {
    LogCapture log("utils.secure_storage");
    const fs::path missing = dir / "none" / "wrenfold_auth_token";
    // A missing file yields nullopt, and no parent folder is created while looking for it.
    EXPECT_EQ(storage->load_encrypted_session(missing), std::nullopt);
    EXPECT_TRUE(log.contains("DEBUG Encrypted session file not found: " + missing.string()));
    EXPECT_FALSE(fs::exists(dir / "none"));

    EXPECT_EQ(error_of([&] { storage->load_encrypted_session(""); }),
              "file_path must be a non-empty string");
    EXPECT_TRUE(log.contains(
        "ERROR Invalid input for load_encrypted_session: file_path must be a non-empty string"));

    fs::create_directories(dir / "folder");
    // A directory at the path is an error, not a missing session.
    EXPECT_EQ(error_of([&] { storage->load_encrypted_session(dir / "folder"); }),
              "Load operation failed: Path is not a file: " + (dir / "folder").string());

    write_file(dir / "empty", "");
    // An empty file is treated like a missing one, and it is left in place.
    EXPECT_EQ(storage->load_encrypted_session(dir / "empty"), std::nullopt);
    EXPECT_TRUE(
        log.contains("WARNING Encrypted session file is empty: " + (dir / "empty").string()));
    EXPECT_TRUE(fs::exists(dir / "empty"));

    const std::string foreign = Fernet(Fernet::generate_key().view()).encrypt(R"({"session":"x"})");
    write_file(dir / "foreign", foreign);
    EXPECT_EQ(error_of([&] { storage->load_encrypted_session(dir / "foreign"); }),
              "Load operation failed: Decryption failed: ");
    EXPECT_TRUE(log.contains("ERROR Failed to load encrypted session: Decryption failed: \n"));
    // A file that fails to decrypt is left unchanged.
    EXPECT_EQ(read_file(dir / "foreign"), foreign);

    write_file(dir / "notjson", Fernet(key).encrypt("not json"));
    const std::string not_json =
        error_of([&] { storage->load_encrypted_session(dir / "notjson"); });
    // Load wraps the decryption error in its own prefix, then the parser's message follows.
    EXPECT_EQ(not_json.rfind("Load operation failed: Decryption failed: ", 0), 0u);
    EXPECT_GT(not_json.size(), std::string("Load operation failed: Decryption failed: ").size());
}

}  // namespace
}  // namespace wrenfold
