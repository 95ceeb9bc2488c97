#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/json_text.h"
#include "storage/secure_storage.h"

namespace wrenfold {

// The signed-in user as the authentication service returns it. The client reads these three.
struct AuthUser {
    std::string id;                    // the user's UUID
    std::optional<std::string> email;  // none when the account has no address
    Json user_metadata =
        Json::object();  // the identity provider's data; the main window reads "full_name"
};

// A session of the Supabase client: what a code exchange or a token refresh answers.
struct AuthSession {
    std::string access_token;
    std::string refresh_token;
    std::optional<std::int64_t> expires_at;  // Unix seconds
    std::string token_type = "bearer";
    std::optional<AuthUser> user;
};

// What SessionManager needs of the Supabase client. The sign-in subsystem implements it over
// its real client; tests use a loopback stand-in.
class SupabaseSessionClient {
public:
    enum class Status {
        OK,           // the service accepted the pair; `user` holds the signed-in user
        REFUSED,      // the service answered that the tokens are no good (revoked, expired, used),
                      // or the pair is no token pair at all
        UNREACHABLE,  // anything else: no network, time-out, 5xx, a proxy's or a malformed
                      // answer; the tokens may still be good
    };
    struct Result {
        Status status = Status::UNREACHABLE;
        std::optional<AuthUser> user;  // with OK; an OK without a user counts as REFUSED
        std::string error;             // REFUSED / UNREACHABLE: readable cause, never a token
    };

    virtual ~SupabaseSessionClient() = default;
    // Makes the pair the client's current session. The access token may have run out: the
    // client then renews it with the refresh token. Blocks for the requests; must not throw.
    virtual Result set_session(const std::string& access_token,
                               const std::string& refresh_token) = 0;
};

// The encrypted item file: named texts in one encrypted file ("wrenfold_auth_token" in the
// configuration folder). Every operation reads the whole file and every change rewrites it.
// Operations never throw; they log and answer. One operation at a time per store (a lock).
class SecureFileStorage {
public:
    // Default path: get_config_path("wrenfold_auth_token").
    explicit SecureFileStorage(std::optional<std::filesystem::path> file_path = std::nullopt,
                               SecureStorageOptions options = {});

    // The item's text; none when absent or when the file cannot be read.
    std::optional<std::string> get_item(const std::string& key);
    // Stores the item (an unreadable file is replaced by one holding only this item). False when
    // nothing could be written.
    bool set_item(const std::string& key, const std::string& value);
    // Removes the item; removing the last one deletes the file. An unreadable file is left as it
    // is and answers false. True also when there was no such item.
    bool remove_item(const std::string& key);

    // For callers that must tell an absent item from a file that cannot be read.
    enum class ReadStatus { FOUND, ABSENT, FAILED };
    struct ReadResult {
        ReadStatus status = ReadStatus::ABSENT;
        std::string value;  // FOUND
        std::string error;  // FAILED: the storage layer's text
    };
    ReadResult read_item(const std::string& key);
    // Deletes the whole file whatever it holds (sign-out of a file that cannot be decrypted).
    bool delete_file();

    const std::filesystem::path& file_path() const noexcept { return file_path_; }
    // Text of the last failed set_item / remove_item / delete_file.
    std::string last_error() const;

private:
    // The item map, or an empty one for no file; throws what the file layer throws.
    Json _load_map();
    void _set_error(std::string text);

    std::filesystem::path file_path_;
    SecureStorage secure_storage_;
    mutable std::recursive_mutex mutex_;
    std::string last_error_;
};

// The class under the name the authentication service uses.
using FileStorage = SecureFileStorage;

// Keeps the user signed in across runs: the Supabase session as the item "session" of the
// encrypted item file. Thread-safe: sign-in saves from the callback server's thread and after
// every token refresh, while sign-out and restore run on the GUI thread.
class SessionManager {
public:
    // Both must outlive the manager.
    SessionManager(SecureFileStorage& storage, SupabaseSessionClient& supabase_client);

    // Stores the session, replacing any earlier one. Call after a code exchange and after every
    // token refresh (the service rotates refresh tokens). False, after an error line, when
    // nothing was stored; none is refused with a warning.
    bool save_session(const std::optional<AuthSession>& session);
    // Hands the stored tokens to the client and answers the signed-in user. The stored session
    // is removed only when it is unusable or the service refused it; it stays when the service
    // could not be reached or the storage could not be read.
    std::optional<AuthUser> restore_session();
    // Removes the stored session; a file that cannot be decrypted is deleted. False, after an
    // error line, when a session may remain on disk.
    bool clear_session();
    bool has_session();

    // The SessionRecord text of a session (members in their fixed order, ASCII-escaped).
    static std::string session_record_text(const AuthSession& session);

private:
    SecureFileStorage& storage_;
    SupabaseSessionClient& supabase_;
    std::recursive_mutex mutex_;  // the client may save a renewed session from inside a restore
};

}  // namespace wrenfold
