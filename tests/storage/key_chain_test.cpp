// The data key chain (credential store, fallback key file, new key) and the fallback key file.
#include <sys/stat.h>

#include "storage/user_storage.h"
#include "storage_test_support.h"

namespace wrenfold {
namespace {

using platform::MemoryCredentialStore;
using test::LogCapture;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

// The store entry every case reads and writes is addressed by this service and user pair.
const std::string SVC(SERVICE_NAME);
const std::string USR(KEYRING_USERNAME);

// States of the store entry. NONE is no entry and EMPTY an empty string. INVALID is a 43-character
// value, UNAVAILABLE means reads and writes report no store, and FAILING is a stored key whose
// reads fail.
enum class Entry { VALID, NONE, EMPTY, INVALID, UNAVAILABLE, FAILING };
// OTHER_MACHINE is a file the chain wrote for a different machine description, so this machine's
// master key cannot open it. GARBAGE is plain text in place of a token.
enum class Fallback { NONE, VALID, OTHER_MACHINE, GARBAGE };
enum class Outcome { KEYRING_KEY, FALLBACK_KEY, NEW_KEY_IN_KEYRING, NEW_KEY_IN_FALLBACK, ERROR };

struct Row {
    Entry entry;
    Fallback fallback;
    Outcome outcome;
    std::vector<std::string> lines;  // INFO and above, in order
};

const char* const KEYRING_DOWN =
    "WARNING Keyring access failed: No credential store on this system";
const char* const KEYRING_BAD =
    "WARNING Keyring access failed: Fernet key must be 32 url-safe base64-encoded bytes.";
// Lines are compared whole, so the decryption failure must add nothing after the colon, consistent
// with InvalidToken carrying an empty message.
const char* const NOT_DECRYPTED = "WARNING Failed to decrypt fallback key file: ";
const char* const GENERATING =
    "INFO Generating new encryption key (keyring and fallback unavailable)";
const char* const NEW_IN_KEYRING = "INFO New key saved to keyring";
const char* const FROM_FILE_1 = "INFO Encryption key loaded from fallback file";
const char* const FROM_FILE_2 = "INFO Encryption key retrieved from fallback file";
const char* const MIGRATED = "INFO Key migrated from fallback to keyring";
const char* const NOT_MIGRATED =
    "WARNING Failed to migrate key to keyring: No credential store on this system";
const char* const NOT_IN_KEYRING =
    "WARNING Failed to save new key to keyring: No credential store on this system";
const char* const NEW_IN_FILE = "INFO New key saved to fallback file";

// Builds 4 fallback states × 6 entry states = 24 rows. VALID and FAILING entries behave the same
// whatever the fallback.
std::vector<Row> rows() {
    std::vector<Row> r;
    for (Fallback fb :
         {Fallback::NONE, Fallback::VALID, Fallback::OTHER_MACHINE, Fallback::GARBAGE}) {
        r.push_back({Entry::VALID,
                     fb,
                     Outcome::KEYRING_KEY,
                     {"INFO Encryption key retrieved from keyring"}});
        // A store that exists but fails to answer: nothing is written anywhere.
        r.push_back({Entry::FAILING,
                     fb,
                     Outcome::ERROR,
                     {"WARNING Keyring access failed: The credential store is locked",
                      "ERROR All key retrieval methods failed: Keyring read failed: The credential "
                      "store is locked"}});
        // NONE and EMPTY log nothing about the store: both count as no key there, and only INVALID
        // and UNAVAILABLE add a warning first.
        for (Entry e : {Entry::NONE, Entry::EMPTY, Entry::INVALID, Entry::UNAVAILABLE}) {
            std::vector<std::string> lines;
            if (e == Entry::INVALID) lines.push_back(KEYRING_BAD);
            if (e == Entry::UNAVAILABLE) lines.push_back(KEYRING_DOWN);
            Outcome outcome;
            if (fb == Fallback::VALID) {
                // A readable fallback file is loaded, logged twice, and then copied to the store,
                // which can only fail when the store is unavailable.
                lines.insert(lines.end(), {FROM_FILE_1, FROM_FILE_2,
                                           e == Entry::UNAVAILABLE ? NOT_MIGRATED : MIGRATED});
                outcome = Outcome::FALLBACK_KEY;
            } else {
                if (fb == Fallback::OTHER_MACHINE || fb == Fallback::GARBAGE)
                    lines.push_back(NOT_DECRYPTED);
                lines.push_back(GENERATING);
                // A new key goes to the store unless the store is unavailable, in which case it is
                // written to the fallback file.
                if (e == Entry::UNAVAILABLE) {
                    lines.insert(
                        lines.end(),
                        {NOT_IN_KEYRING, "INFO Encryption key saved to fallback file: @FALLBACK@",
                         NEW_IN_FILE});
                    outcome = Outcome::NEW_KEY_IN_FALLBACK;
                } else {
                    lines.push_back(NEW_IN_KEYRING);
                    outcome = Outcome::NEW_KEY_IN_KEYRING;
                }
            }
            r.push_back({e, fb, outcome, lines});
        }
    }
    return r;
}

// A fallback key file written by the chain itself for `machine`; returns its key.
std::string make_fallback_file(const fs::path& dir, platform::MachineDescription (*machine)()) {
    auto store = std::make_shared<MemoryCredentialStore>();
    store->set_read_mode(MemoryCredentialStore::Mode::UNAVAILABLE);
    store->set_write_mode(MemoryCredentialStore::Mode::UNAVAILABLE);
    auto options = test::options_for(store, dir);
    options.describe_machine = machine;
    return SecureStorage(options).get_encryption_key_with_fallback().str();
}

TEST(KeyChain, TableOfStoreAndFallbackStates) {
    const std::string valid_entry = Fernet::generate_key().str();
    int index = 0;
    for (const Row& row : rows()) {
        SCOPED_TRACE("row " + std::to_string(index++) + ": entry " +
                     std::to_string(static_cast<int>(row.entry)) + ", fallback " +
                     std::to_string(static_cast<int>(row.fallback)));
        // Each row gets its own directory, so no fallback file carries over between rows.
        const fs::path dir = test::scratch_dir() / std::to_string(index);
        fs::create_directories(dir);
        const fs::path fallback = dir / ".keyfile.enc";
        std::string fallback_key;
        if (row.fallback == Fallback::VALID)
            fallback_key = make_fallback_file(dir, test::this_machine);
        if (row.fallback == Fallback::OTHER_MACHINE)
            fallback_key = make_fallback_file(dir, test::other_machine);
        if (row.fallback == Fallback::GARBAGE) write_file(fallback, "not a token at all");
        // Snapshot of the file so that each outcome can check whether it was rewritten.
        const std::string fallback_before = fs::exists(fallback) ? read_file(fallback) : "";

        auto store = std::make_shared<MemoryCredentialStore>();
        switch (row.entry) {
            case Entry::VALID:
                store->put(SVC, USR, valid_entry);
                break;
            case Entry::EMPTY:
                store->put(SVC, USR, "");
                break;
            case Entry::INVALID:
                // One character short of the 44 a key has, so the key constructor refuses it and
                // KEYRING_BAD is logged.
                store->put(SVC, USR, valid_entry.substr(0, 43));
                break;
            case Entry::UNAVAILABLE:
                store->set_read_mode(MemoryCredentialStore::Mode::UNAVAILABLE);
                store->set_write_mode(MemoryCredentialStore::Mode::UNAVAILABLE);
                break;
            case Entry::FAILING:
                store->put(SVC, USR, valid_entry);
                // Set after put, so the entry exists but cannot be read.
                store->set_read_mode(MemoryCredentialStore::Mode::FAILING);
                break;
            case Entry::NONE:
                break;
        }
        // Lets ERROR rows prove the entry was left as it was.
        const auto entry_before = store->peek(SVC, USR);

        LogCapture log("utils.secure_storage");
        SecureStorage storage(test::options_for(store, dir));
        std::string key;
        std::string error;
        try {
            key = storage.get_encryption_key_with_fallback().str();
        } catch (const SecureStorageError& e) {
            error = e.what();
        }

        // Every run starts with the initialisation line, followed by the row's lines in order.
        std::vector<std::string> expected = {"INFO SecureStorage initialized"};
        for (std::string line : row.lines) {
            const auto at = line.find("@FALLBACK@");
            if (at != std::string::npos) line.replace(at, 10, fallback.string());
            expected.push_back(line);
        }
        if (row.outcome == Outcome::ERROR) {
            EXPECT_EQ(error,
                      "Key management failed completely: Keyring read failed: The credential store "
                      "is locked");
        }
        // Lines at INFO and above, compared as a whole ordered list, so an extra or missing line
        // fails the row.
        std::vector<std::string> got = log.lines(LogLevel::INFO);
        EXPECT_EQ(got, expected);

        const std::string fallback_after = fs::exists(fallback) ? read_file(fallback) : "";
        switch (row.outcome) {
            case Outcome::KEYRING_KEY:
                EXPECT_EQ(key, valid_entry);
                EXPECT_EQ(store->write_count(), 0);
                EXPECT_EQ(fallback_after, fallback_before);
                break;
            case Outcome::FALLBACK_KEY:
                EXPECT_EQ(key, fallback_key);
                // When the store is unavailable the migration fails, so the stored copy is only
                // checked when it could have been made.
                if (row.entry != Entry::UNAVAILABLE) {
                    EXPECT_EQ(store->peek(SVC, USR), fallback_key);
                }
                EXPECT_EQ(fallback_after, fallback_before);
                break;
            case Outcome::NEW_KEY_IN_KEYRING:
                EXPECT_EQ(key.size(), 44u);
                // fallback_key is empty or the other machine's key for these rows, and the new key
                // must differ from it.
                EXPECT_NE(key, fallback_key);
                EXPECT_EQ(store->peek(SVC, USR), key);
                EXPECT_EQ(fallback_after, fallback_before);  // the fallback file is not touched
                break;
            case Outcome::NEW_KEY_IN_FALLBACK: {
                EXPECT_EQ(key.size(), 44u);
                EXPECT_FALSE(store->peek(SVC, USR).has_value());
                // The next call finds the same key in the file.
                EXPECT_EQ(SecureStorage(test::options_for(store, dir))
                              .get_encryption_key_with_fallback()
                              .str(),
                          key);
                struct stat st {};
                ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
                // Only owner read and write permission bits are set on the new file.
                EXPECT_EQ(st.st_mode & 0777, 0600u);
                break;
            }
            case Outcome::ERROR:
                EXPECT_EQ(store->write_count(), 0);
                EXPECT_EQ(store->peek(SVC, USR), entry_before);
                EXPECT_EQ(fallback_after, fallback_before);
                break;
        }
        // A key never appears in a log line.
        EXPECT_EQ(log.all().find(valid_entry.substr(0, 20)), std::string::npos);
        if (!key.empty()) {
            EXPECT_EQ(log.all().find(key.substr(0, 20)), std::string::npos);
        }
    }
}

TEST(KeyChain, NoPlaceToStoreANewKeyIsAnError) {
    const fs::path dir = test::scratch_dir();
    // With a regular file at dir/file, the key file path below it cannot be created. Store writes
    // fail while reads find no entry, so the new key has nowhere to go.
    write_file(dir / "file", "x");  // a file where the key file's folder should be
    auto store = std::make_shared<MemoryCredentialStore>();
    store->set_write_mode(MemoryCredentialStore::Mode::FAILING);
    auto options = test::options_for(store, dir);
    options.fallback_key_path = dir / "file" / ".keyfile.enc";
    LogCapture log("utils.secure_storage");
    SecureStorage storage(options);
    try {
        storage.get_encryption_key_with_fallback();
        FAIL() << "a key without a home";
    } catch (const SecureStorageError& e) {
        EXPECT_STREQ(e.what(),
                     "Key management failed completely: Failed to save encryption key to any "
                     "storage method");
    }
    const auto lines = log.lines(LogLevel::WARNING);
    // In order: the store save failure, two fallback save failures whose path-dependent tails are
    // checked only by prefix, then the final error.
    ASSERT_EQ(lines.size(), 4u) << log.all();
    EXPECT_EQ(lines[0],
              "WARNING Failed to save new key to keyring: The credential store is locked");
    // rfind with position 0 only matches at the start, so this is a starts-with test.
    EXPECT_EQ(lines[1].rfind("ERROR Failed to save key to fallback file: ", 0), 0u) << lines[1];
    EXPECT_EQ(
        lines[2].rfind("ERROR Failed to save new key to fallback: Fallback key save failed: ", 0),
        0u)
        << lines[2];
    EXPECT_EQ(lines[3],
              "ERROR All key retrieval methods failed: Failed to save encryption key to any "
              "storage method");
}

// Other tools store the key with a line end, or in the standard base64 alphabet; the earlier
// client read such a key as it is. Replacing it would lose the session stored under it.
TEST(KeyChain, AKeyStoredByAnotherToolIsUsedAsItIs) {
    // The same key as the published Fernet test secret.
    const std::string key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";  // has "-" and "_"
    std::string standard = key;
    for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    for (const std::string& stored : {key + "\n", key + "\r\n", standard}) {
        SCOPED_TRACE(stored);
        const fs::path dir = test::scratch_dir();
        auto store = std::make_shared<MemoryCredentialStore>();
        store->put(SVC, USR, stored);
        // The file is encrypted under the key as written; reading it through the stored variant
        // must work.
        write_file(dir / "wrenfold_auth_token", Fernet(key).encrypt(R"({"session": "kept"})"));
        LogCapture log("utils.secure_storage");

        SecureFileStorage file(dir / "wrenfold_auth_token", test::options_for(store, dir));
        EXPECT_EQ(file.get_item("session"), "kept");
        // The entry is left in its stored form and never rewritten, as the zero write count also
        // shows.
        EXPECT_EQ(store->peek(SVC, USR), stored);
        EXPECT_EQ(store->write_count(), 0);
        EXPECT_TRUE(log.contains("INFO Encryption key retrieved from keyring")) << log.all();
    }
}

// Constructing either object reads nothing and creates no file. Both then reach the same key
// through the shared store, and the key is fetched again on each call rather than kept.
TEST(KeyChain, TwoObjectsShareOneKeyAndConstructionTouchesNothing) {
    const fs::path dir = test::scratch_dir();
    auto store = std::make_shared<MemoryCredentialStore>();
    SecureStorage first(test::options_for(store, dir));
    SecureStorage second(test::options_for(store, dir));
    EXPECT_EQ(store->read_count(), 0);
    EXPECT_FALSE(fs::exists(dir / ".keyfile.enc"));
    const std::string key = first.get_encryption_key_with_fallback().str();
    EXPECT_EQ(second.get_encryption_key_with_fallback().str(), key);
    // A key replaced in the store is the one the next call uses.
    const std::string replaced = Fernet::generate_key().str();
    store->put(SVC, USR, replaced);
    EXPECT_EQ(first.get_encryption_key_with_fallback().str(), replaced);
}

// Python's hashlib and cryptography rebuild the master key from the machine description alone
// and read the record: the derivation and the record's form are exactly the documented ones.
TEST(FallbackKeyFile, RecordDecryptsWithAnIndependentDerivation) {
    const fs::path dir = test::scratch_dir();
    const std::string key = make_fallback_file(dir, test::this_machine);
    const auto m = test::this_machine();
    const Json out = test::run_python(R"(
info = "platform:%s|machine:%s|processor:%s|username:%s|app_name:wrenfold_client" % tuple(data["m"])
fp = hashlib.sha256(info.encode()).hexdigest()
salt = hashlib.sha256(("wrenfold_salt_" + fp).encode()).digest()
mk = hashlib.pbkdf2_hmac("sha256", fp.encode(), salt, 100000, 32)
plain = Fernet(base64.urlsafe_b64encode(mk)).decrypt(open(data["path"], "rb").read())
print(json.dumps({"plain": plain.decode(), "fp": fp, "salt": salt.hex()}))
)",
                                      {{"m", {m.platform, m.machine, m.processor, m.username}},
                                       {"path", (dir / ".keyfile.enc").string()}});
    // The decrypted record must equal this text exactly, field order and spacing included.
    const std::string expected = "{\"key\":\"" + key + "\",\"salt\":\"" +
                                 out["salt"].get<std::string>() +
                                 "\",\"created_at\":1700000000,\"system_fingerprint\":\"" +
                                 out["fp"].get<std::string>() + "\"}";
    EXPECT_EQ(out["plain"].get<std::string>(), expected);
    // Our fingerprint must equal the SHA-256 hex digest Python built from the same machine fields.
    EXPECT_EQ(_get_system_fingerprint(test::this_machine), out["fp"].get<std::string>());
}

// Fallback key files with hand-made records, encrypted under this machine's master key.
TEST(FallbackKeyFile, RecordsThatGiveNoKey) {
    const std::string fp = _get_system_fingerprint(test::this_machine);
    const std::string good_key = Fernet::generate_key().str();
    // Each case pairs a record with a log line it must produce. None of them may give back
    // good_key.
    const struct {
        const char* name;
        std::string record;
        const char* line;
    } cases[] = {
        {"fingerprint differs", R"({"key":")" + good_key + R"(","system_fingerprint":"00"})",
         "WARNING System fingerprint mismatch - key file may be from different system"},
        {"fingerprint absent", R"({"key":")" + good_key + R"("})",
         "WARNING System fingerprint mismatch - key file may be from different system"},
        {"not an object", R"(["x"])", "WARNING Failed to decrypt fallback key file: "},
        {"no key", R"({"system_fingerprint":")" + fp + R"("})",
         "WARNING Failed to decrypt fallback key file: "},
        {"empty key", R"({"key":"","system_fingerprint":")" + fp + R"("})",
         "INFO Encryption key loaded from fallback file"},
        {"invalid key", R"({"key":"abc","system_fingerprint":")" + fp + R"("})",
         "WARNING Fallback key load failed: Fernet key must be 32 url-safe base64-encoded bytes."},
    };
    // One python run writes every case's file.
    const fs::path base = test::scratch_dir();
    Json files = Json::array();
    // Each case gets its own subdirectory, holding one .keyfile.enc with its record.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        fs::create_directories(base / std::to_string(i));
        files.push_back({(base / std::to_string(i) / ".keyfile.enc").string(), cases[i].record});
    }
    // The script derives the master key from the fingerprint exactly as in the previous test and
    // encrypts each record with it.
    test::run_python(R"(
fp = data["fp"]
salt = hashlib.sha256(("wrenfold_salt_" + fp).encode()).digest()
mk = hashlib.pbkdf2_hmac("sha256", fp.encode(), salt, 100000, 32)
for path, record in data["files"]:
    open(path, "wb").write(Fernet(base64.urlsafe_b64encode(mk)).encrypt(record.encode()))
print("{}")
)",
                     {{"fp", fp}, {"files", files}});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path dir = base / std::to_string(i);
        auto store = std::make_shared<MemoryCredentialStore>();
        LogCapture log("utils.secure_storage");
        const std::string key =
            SecureStorage(test::options_for(store, dir)).get_encryption_key_with_fallback().str();
        EXPECT_NE(key, good_key);  // none of these gives the stored key: a new one is made
        EXPECT_EQ(store->peek(SVC, USR), key);
        EXPECT_TRUE(log.contains(c.line)) << log.all();
        EXPECT_TRUE(log.contains("INFO New key saved to keyring")) << log.all();
    }
}

TEST(FallbackKeyFile, DirectoryInPlaceOfTheFileAndFingerprintFallback) {
    const fs::path dir = test::scratch_dir();
    // A directory at the key file's path makes the load fail, logged once by the load itself and
    // once, wrapped, by the chain.
    fs::create_directories(dir / ".keyfile.enc");
    auto store = std::make_shared<MemoryCredentialStore>();
    LogCapture log("utils.secure_storage");
    SecureStorage(test::options_for(store, dir)).get_encryption_key_with_fallback();
    EXPECT_TRUE(log.contains("ERROR Failed to load key from fallback file: ")) << log.all();
    // The chain's own prefix before the load's one, as both name the same failure.
    EXPECT_TRUE(log.contains("WARNING Fallback key load failed: Fallback key load failed: "))
        << log.all();

    // A machine that cannot be described: the fallback fingerprint of name and login name.
    auto broken = [] {
        // The machine and processor are empty and the last field carries the error text that is
        // logged.
        return platform::MachineDescription{"Linux", "", "", "alice", "uname failed"};
    };
    log.clear();
    const std::string fp = _get_system_fingerprint(broken);
    EXPECT_TRUE(log.contains("WARNING Failed to generate system fingerprint: uname failed"))
        << log.all();
    // The expected fingerprint hashes "wrenfold_backup_" joined with the platform and user name
    // fields, separated by '_'.
    const Json out = test::run_python(
        R"(print(json.dumps(hashlib.sha256(b"wrenfold_backup_Linux_alice").hexdigest())))",
        Json::object());
    EXPECT_EQ(fp, out.get<std::string>());
    EXPECT_NE(fp, _get_system_fingerprint(test::this_machine));
}

}  // namespace
}  // namespace wrenfold
