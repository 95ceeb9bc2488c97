// The encrypted item file and the session manager.
#include "storage/user_storage.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "foundation/app_paths.h"
#include "storage_test_support.h"

namespace wrenfold {
namespace {

using platform::MemoryCredentialStore;
using test::LogCapture;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

// The key is stored under these two names in SetUp, so the storage under test finds it in the
// in-memory keyring.
const std::string SVC(SERVICE_NAME);
const std::string USR(KEYRING_USERNAME);

// Each test gets a fresh folder, a keyring holding one new key, and a storage whose file is
// config/wrenfold_auth_token below that folder. The config folder itself is not created here.
class Items : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test::scratch_dir();
        path = dir / "config" / "wrenfold_auth_token";
        store = std::make_shared<MemoryCredentialStore>();
        // The key is put into the store before the storage is built.
        store->put(SVC, USR, Fernet::generate_key().str());
        storage = std::make_unique<SecureFileStorage>(path, test::options_for(store, dir));
    }
    // A second SecureStorage on the same store and key file decrypts the whole map, checking the
    // file without going through `storage`. It dereferences the result, so call it only when the
    // file exists and can be read.
    Json stored_map() {
        return *SecureStorage(test::options_for(store, dir)).load_encrypted_session(path);
    }
    // The file is encrypted under a freshly generated key that is never stored, so no key this
    // fixture holds can open it.
    void write_foreign_file() {
        fs::create_directories(path.parent_path());
        write_file(path, Fernet(Fernet::generate_key().view()).encrypt(R"({"session":"old"})"));
    }

    fs::path dir;
    fs::path path;
    std::shared_ptr<MemoryCredentialStore> store;
    std::unique_ptr<SecureFileStorage> storage;
};

TEST_F(Items, SetGetAndRemoveRewriteTheWholeFile) {
    LogCapture log("auth.user_storage");
    EXPECT_EQ(storage->get_item("session"), std::nullopt);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});

    EXPECT_TRUE(storage->set_item("session", "one"));
    EXPECT_EQ(storage->get_item("session"), "one");
    EXPECT_TRUE(storage->set_item("other", "x"));
    EXPECT_TRUE(storage->set_item("session", "two"));
    // After being overwritten, "session" still comes before "other", which shows the map keeps
    // each key's first position.
    EXPECT_EQ(to_json_text(stored_map(), JsonLayout::COMPACT), R"({"session":"two","other":"x"})");

    const std::string before = read_file(path);
    log.clear();
    // Removing a key that is not there reports success and leaves the file byte for byte as it
    // was.
    EXPECT_TRUE(storage->remove_item("absent"));
    EXPECT_EQ(read_file(path), before);  // not rewritten
    EXPECT_EQ(log.lines(), std::vector<std::string>{});

    EXPECT_TRUE(storage->remove_item("session"));
    EXPECT_EQ(to_json_text(stored_map(), JsonLayout::COMPACT), R"({"other":"x"})");
    log.clear();
    // Removing the last key deletes the file; the removal is logged before the update line.
    EXPECT_TRUE(storage->remove_item("other"));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "DEBUG Empty session file removed",
                               "DEBUG Encrypted session data updated, removed key: other"}));
}

TEST_F(Items, AFileUnderAnotherKey) {
    write_foreign_file();
    const std::string foreign = read_file(path);
    LogCapture log("auth.user_storage");

    EXPECT_EQ(storage->get_item("session"), std::nullopt);
    // The empty text after "Decryption failed: " is matched through the line end that `all()`
    // adds.
    EXPECT_TRUE(
        log.contains("ERROR Failed to load encrypted session data: Load operation failed: "
                     "Decryption failed: \n"));
    log.clear();
    // Removing from an unreadable file fails and leaves the foreign file untouched.
    EXPECT_FALSE(storage->remove_item("session"));
    EXPECT_EQ(read_file(path), foreign);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});

    // Setting an item replaces the unreadable file with a map holding only the new key, and
    // without any warning.
    EXPECT_TRUE(storage->set_item("session", "new"));
    EXPECT_EQ(to_json_text(stored_map(), JsonLayout::COMPACT), R"({"session":"new"})");
    EXPECT_EQ(log.lines(LogLevel::WARNING), std::vector<std::string>{});
    EXPECT_TRUE(log.contains("DEBUG Encrypted session data saved for key: session"));
}

TEST_F(Items, AnEmptyPathNeverTouchesTheDisk) {
    LogCapture log("auth.user_storage");
    // An empty path makes every call fail and log an error. The zero read count on the store shows
    // the keyring was never consulted.
    SecureFileStorage broken(fs::path(), test::options_for(store, dir));
    EXPECT_EQ(broken.get_item("k"), std::nullopt);
    EXPECT_FALSE(broken.set_item("k", "v"));
    EXPECT_FALSE(broken.remove_item("k"));
    const std::string all = log.all();
    EXPECT_NE(
        all.find(
            "ERROR Unexpected error loading session data: file_path must be a non-empty string"),
        std::string::npos)
        << all;
    EXPECT_NE(
        all.find(
            "ERROR Unexpected error saving session data: file_path must be a non-empty string"),
        std::string::npos);
    EXPECT_NE(
        all.find(
            "ERROR Unexpected error removing session data: file_path must be a non-empty string"),
        std::string::npos);
    EXPECT_EQ(store->read_count(), 0);
}

TEST_F(Items, DefaultPathIsInTheOwnerOnlyConfigFolder) {
    override_packaged_run(true);
    // With no path given, the storage falls back to the config path, whose folder must be readable
    // by its owner only (mode 0700).
    SecureFileStorage default_storage(std::nullopt, test::options_for(store, dir));
    EXPECT_EQ(default_storage.file_path(), get_config_path("wrenfold_auth_token"));
    struct stat st {};
    ASSERT_EQ(::stat(default_storage.file_path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Resetting the override keeps it from leaking into later tests.
    override_packaged_run(std::nullopt);
}

// The Supabase client as SessionManager sees it: answers as scripted, records what it got.
class ScriptedClient : public SupabaseSessionClient {
public:
    // The default answer succeeds with the user "u-1", whose email shows up in the restore log
    // line.
    Result next{Status::OK, AuthUser{"u-1", "ann@example.com", Json::object()}, ""};
    // When set, `set_session` still records the call and then throws.
    bool throws = false;
    // Every token pair received, in order, including calls that throw.
    std::vector<std::pair<std::string, std::string>> calls;

    Result set_session(const std::string& access_token, const std::string& refresh_token) override {
        calls.emplace_back(access_token, refresh_token);
        if (throws) throw std::runtime_error("boom");
        return next;
    }
};

// The manager holds `*storage` and `client`. Since members are destroyed in reverse order, the
// manager goes first, before the client and the base's storage.
class Sessions : public Items {
protected:
    void SetUp() override {
        Items::SetUp();
        manager = std::make_unique<SessionManager>(*storage, client);
    }
    // The user carries non-ASCII bytes in its email and metadata, to check how the saved record
    // escapes them.
    static AuthSession session(const std::string& access, const std::string& refresh) {
        AuthSession s;
        s.access_token = access;
        s.refresh_token = refresh;
        s.expires_at = 1700003600;
        s.token_type = "bearer";
        s.user = AuthUser{
            "8a1f-uuid", "zo\xC3\xAB@example.com", {{"full_name", "Zo\xC3\xAB \xF0\x9F\x98\x80"}}};
        return s;
    }

    ScriptedClient client;
    std::unique_ptr<SessionManager> manager;
};

TEST_F(Sessions, SaveWritesTheRecordAndRestoreHandsTheTokensOn) {
    LogCapture log("auth.user_storage");
    EXPECT_TRUE(manager->save_session(session("at-1", "rt-1")));
    EXPECT_EQ(
        storage->get_item("session"),
        R"({"access_token": "at-1", "refresh_token": "rt-1", "expires_at": 1700003600, "token_type": "bearer", )"
        R"("user": {"id": "8a1f-uuid", "email": "zo\u00eb@example.com", "user_metadata": {"full_name": "Zo\u00eb \ud83d\ude00"}}})");
    EXPECT_TRUE(log.contains("INFO Session saved successfully with encryption"));

    const std::string before = read_file(path);
    // The restored user is whatever the client answers ("u-1"), not the user stored in the record.
    const auto user = manager->restore_session();
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->id, "u-1");
    ASSERT_EQ(client.calls.size(), 1u);
    EXPECT_EQ(client.calls[0], std::make_pair(std::string("at-1"), std::string("rt-1")));
    EXPECT_EQ(read_file(path), before);  // a restore writes nothing
    EXPECT_TRUE(log.contains("INFO Session restored successfully for: ann@example.com"));
    EXPECT_TRUE(manager->has_session());
    // Neither token may appear anywhere in the log.
    EXPECT_EQ(log.all().find("at-1"), std::string::npos);
    EXPECT_EQ(log.all().find("rt-1"), std::string::npos);
}

TEST_F(Sessions, RenewedSessionsReplaceTheRecordFromAnyThread) {
    AuthSession no_user = session("at-0", "rt-0");
    no_user.user.reset();
    // A session without a user is stored with "user": null.
    EXPECT_TRUE(manager->save_session(no_user));
    EXPECT_NE(storage->get_item("session")->find(R"("user": null)"), std::string::npos);

    // Token refreshes arrive on other threads while the GUI thread restores.
    std::vector<std::thread> threads;
    std::atomic<int> saved{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                // Four threads saving three times each give twelve saves, all of which must
                // succeed while `restore_session` runs on this thread.
                saved += manager->save_session(
                             session("at-" + std::to_string(t), "rt-" + std::to_string(t)))
                             ? 1
                             : 0;
            }
        });
    }
    manager->restore_session();
    for (auto& th : threads) th.join();
    EXPECT_EQ(saved.load(), 12);
    const Json record = parse_json_text(*storage->get_item("session"));
    // Each thread saves a matching pair such as "at-2"/"rt-2", whose text from index 3 is "2" in
    // both. Equal suffixes show the record came whole from a single save.
    EXPECT_EQ(record["access_token"].get<std::string>().substr(3),
              record["refresh_token"].get<std::string>().substr(3));
    // However many saves ran, the file holds the single "session" key.
    EXPECT_EQ(stored_map().size(), 1u);
}

TEST_F(Sessions, SaveRefusesWhatCannotBeStoredAndSaysSo) {
    LogCapture log("auth.user_storage");
    ASSERT_TRUE(manager->save_session(session("at", "rt")));
    const std::string before = read_file(path);

    EXPECT_FALSE(manager->save_session(std::nullopt));
    EXPECT_TRUE(log.contains("WARNING Attempted to save empty session"));
    EXPECT_FALSE(manager->save_session(session("", "rt")));
    EXPECT_TRUE(log.contains("ERROR Session object missing required attributes: access_token"));
    AuthSession bad_text = session("at", "rt");
    // A byte that is not valid UTF-8 in the metadata makes the save fail with an unexpected-error
    // line.
    bad_text.user->user_metadata = {{"full_name", std::string("\xFF")}};
    EXPECT_FALSE(manager->save_session(bad_text));
    EXPECT_TRUE(log.contains("ERROR Unexpected error saving session: "));
    EXPECT_EQ(read_file(path), before);

    // With keyring reads failing, the key cannot be obtained, so the save fails with the whole
    // chain of causes and leaves the file as it was.
    store->set_read_mode(MemoryCredentialStore::Mode::FAILING);  // the keyring is locked
    EXPECT_FALSE(manager->save_session(session("at-2", "rt-2")));
    EXPECT_TRUE(log.contains(
        "ERROR Failed to save session to encrypted storage: Save operation failed: Encryption "
        "failed: "
        "Key management failed completely: Keyring read failed: The credential store is locked"))
        << log.all();
    EXPECT_EQ(read_file(path), before);
    // Equal first and last positions mean the success line was logged exactly once, by the save at
    // the start.
    EXPECT_EQ(log.all().find("Session saved successfully"),
              log.all().rfind("Session saved successfully"));
}

// One restore scenario: the stored text, how the client answers, and what must follow.
struct RestoreCase {
    const char* name;
    std::optional<std::string> item;  // none: no file
    SupabaseSessionClient::Status status;
    // Whether the client's answer carries a user.
    bool user;
    bool throws;
    bool returns_user;
    // Whether the file must still exist afterwards, and then byte-identical.
    bool kept;
    // How many times the client's `set_session` must have been called.
    int calls;
    // A fragment that must appear in the log.
    const char* line;
};

TEST_F(Sessions, RestoreOutcomes) {
    using S = SupabaseSessionClient::Status;
    const std::string good =
        R"({"access_token": "a", "refresh_token": "r", "expires_at": null, "token_type": "bearer", "user": null})";
    const RestoreCase cases[] = {
        {"no session", std::nullopt, S::OK, true, false, false, true, 0,
         "DEBUG No saved session found"},
        {"empty text", "", S::OK, true, false, false, true, 0, "DEBUG No saved session found"},
        {"not JSON", R"({"access_token": "tok-SECRET-1)", S::OK, true, false, false, false, 0,
         "ERROR Failed to parse session data: "},
        {"no refresh token", R"({"access_token": "a"})", S::OK, true, false, false, false, 0,
         "WARNING Session data missing required fields"},
        {"a list", R"(["a", "r"])", S::OK, true, false, false, false, 0,
         "WARNING Session data missing required fields"},
        {"accepted", good, S::OK, true, false, true, true, 1,
         "INFO Session restored successfully for: ann@example.com"},
        {"null tokens go to the client", R"({"access_token": null, "refresh_token": ""})",
         S::REFUSED, false, false, false, false, 1,
         "WARNING Failed to restore session - invalid or expired tokens"},
        {"answer without a user", good, S::OK, false, false, false, false, 1,
         "WARNING Failed to restore session - invalid or expired tokens"},
        {"refused", good, S::REFUSED, false, false, false, false, 1,
         "WARNING Failed to restore session - invalid or expired tokens"},
        {"unreachable", good, S::UNREACHABLE, false, false, false, true, 1,
         "ERROR Unexpected error restoring session: connection refused"},
        {"client throws", good, S::OK, true, true, false, false, 1,
         "ERROR Unexpected error restoring session: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file first keeps each case from seeing the previous one's data.
        fs::remove(path);
        if (c.item) {
            ASSERT_TRUE(storage->set_item("session", *c.item));
        }
        const std::string before = c.item ? read_file(path) : "";
        client.calls.clear();
        // The answer is reset for every case; it carries a user only when the case asks for one,
        // and "connection refused" is the message the unreachable case expects in its log line.
        client.next = {c.status, std::nullopt,
                       c.status == S::UNREACHABLE ? "connection refused" : "invalid grant"};
        if (c.user) client.next.user = AuthUser{"u-1", "ann@example.com", Json::object()};
        client.throws = c.throws;

        // The capture starts after `set_item`, so it holds only the restore's lines.
        LogCapture log("auth.user_storage");
        const auto user = manager->restore_session();
        EXPECT_EQ(user.has_value(), c.returns_user);
        EXPECT_EQ(static_cast<int>(client.calls.size()), c.calls);
        EXPECT_TRUE(log.contains(c.line)) << log.all();
        EXPECT_FALSE(log.contains("tok-SECRET")) << log.all();
        if (c.item) {
            EXPECT_EQ(fs::exists(path), c.kept);
            if (c.kept) {
                EXPECT_EQ(read_file(path), before);  // byte-identical
            }
        }
    }
    // An empty stored text is a session for has_session, though it restores nothing.
    ASSERT_TRUE(storage->set_item("session", ""));
    // The empty text stored here counts as a session for `has_session`, though restoring it yields
    // nothing.
    EXPECT_TRUE(manager->has_session());
}

TEST_F(Sessions, AStoreThatCannotBeReadKeepsTheSession) {
    ASSERT_TRUE(manager->save_session(session("at", "rt")));
    const std::string before = read_file(path);
    LogCapture log("auth.user_storage");

    // A locked keyring makes the restore fail, but the session file stays for a later attempt.
    store->set_read_mode(MemoryCredentialStore::Mode::FAILING);  // locked keyring
    EXPECT_EQ(manager->restore_session(), std::nullopt);
    EXPECT_TRUE(log.contains(
        "ERROR Failed to load session from encrypted storage: Load operation failed: Decryption "
        "failed: "
        "Key management failed completely: Keyring read failed: The credential store is locked"))
        << log.all();
    store->set_read_mode(MemoryCredentialStore::Mode::WORKING);

    // A file no key here opens is also kept as it is.
    write_foreign_file();  // a file no key here opens
    const std::string foreign = read_file(path);
    EXPECT_EQ(manager->restore_session(), std::nullopt);
    EXPECT_TRUE(
        log.contains("ERROR Failed to load session from encrypted storage: Load operation failed: "
                     "Decryption failed: \n"));
    EXPECT_EQ(read_file(path), foreign);
    // Neither restore got as far as the client, since neither file could be decrypted.
    EXPECT_TRUE(client.calls.empty());
    EXPECT_NE(before, foreign);
}

TEST_F(Sessions, ClearSessionLeavesNoSessionOnDisk) {
    LogCapture log("auth.user_storage");
    // Clearing when nothing is stored still counts as success.
    EXPECT_TRUE(manager->clear_session());  // nothing stored
    EXPECT_TRUE(log.contains("INFO Session cleared successfully"));

    ASSERT_TRUE(manager->save_session(session("at", "rt")));
    EXPECT_TRUE(manager->clear_session());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(manager->has_session());

    // An undecryptable file is deleted all the same.
    write_foreign_file();  // cannot be decrypted: deleted all the same
    EXPECT_TRUE(manager->clear_session());
    EXPECT_FALSE(fs::exists(path));

    // A non-empty folder where the file should be: nothing can remove it, and that is said.
    fs::create_directories(path / "x");
    log.clear();
    EXPECT_FALSE(manager->clear_session());
    EXPECT_TRUE(log.contains("ERROR Failed to clear session: ")) << log.all();
    EXPECT_FALSE(log.contains("Session cleared successfully"));
}

}  // namespace
}  // namespace wrenfold
