/*
 * Keeps named text items in one encrypted file, and on top of that keeps the authentication
 * session as the item "session". SecureFileStorage goes through SecureStorage on every call: it
 * loads the whole map, and each change rewrites the whole map. Each call runs under the store's
 * recursive mutex, and the failure text of a write is kept for last_error. SessionManager turns an
 * AuthSession into JSON text and stores it. On restore it hands the stored tokens to the
 * SupabaseSessionClient and uses the client's answer to decide whether the stored item is kept or
 * removed. Token copies in intermediate JSON objects are overwritten with OPENSSL_cleanse.
 */
#include "storage/user_storage.h"

#include <openssl/crypto.h>

#include "foundation/app_paths.h"
#include "foundation/logger_service.h"
#include "storage/secure_storage_internal.h"

namespace wrenfold {
namespace {

constexpr char SESSION_FILE_NAME[] = "wrenfold_auth_token";

// The function-local static binds the logger once, on first use.
Logger& log() {
    static Logger& logger = get_logger("auth.user_storage");
    return logger;
}

// Runs for each storage built without a path. The configuration folder is reset to owner-only each
// time, and a failure to do so is ignored.
std::filesystem::path default_session_path() {
    std::filesystem::path path = get_config_path(SESSION_FILE_NAME);
    // The configuration folder holds the session and the fallback key: the owner's alone.
    std::error_code ec;
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    return path;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SecureFileStorage

SecureFileStorage::SecureFileStorage(std::optional<std::filesystem::path> file_path,
                                     SecureStorageOptions options)
    : file_path_(file_path ? std::move(*file_path) : default_session_path()),
      secure_storage_(std::move(options)) {
    log().info("SecureFileStorage initialized with encryption");
}

// The lock is needed because the write operations, holding the same mutex, replace last_error_.
std::string SecureFileStorage::last_error() const {
    const std::lock_guard lock(mutex_);
    return last_error_;
}

// Takes no lock: every caller already holds mutex_.
void SecureFileStorage::_set_error(std::string text) { last_error_ = std::move(text); }

// A missing file, an empty file, "{}" and a top-level array all come back as an empty object.
// Decryption and read errors propagate to the caller.
Json SecureFileStorage::_load_map() {
    std::optional<Json> map = secure_storage_.load_encrypted_session(file_path_);
    // Only a non-empty object holds items; anything else reads as an empty store.
    if (map && map->is_object() && !map->empty()) return std::move(*map);
    return Json::object();
}

// Unlike get_item, this keeps the failure: a load error or a non-string value becomes FAILED with
// a message instead of looking like an absent item.
SecureFileStorage::ReadResult SecureFileStorage::read_item(const std::string& key) {
    const std::lock_guard lock(mutex_);
    try {
        const Json map = _load_map();
        const auto it = map.find(key);
        if (it == map.end()) return {ReadStatus::ABSENT, {}, {}};
        if (!it->is_string()) return {ReadStatus::FAILED, {}, "Item " + key + " is not a text"};
        return {ReadStatus::FOUND, it->get<std::string>(), {}};
    } catch (const std::exception& e) {
        return {ReadStatus::FAILED, {}, e.what()};
    }
}

// Absent, non-string and unreadable all collapse to none. Errors are logged but not stored in
// last_error_.
std::optional<std::string> SecureFileStorage::get_item(const std::string& key) {
    const std::lock_guard lock(mutex_);
    try {
        const Json map = _load_map();
        const auto it = map.find(key);
        if (it == map.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    } catch (const SecureStorageError& e) {
        log().error(std::string("Failed to load encrypted session data: ") + e.what());
    } catch (const std::exception& e) {
        log().error(std::string("Unexpected error loading session data: ") + e.what());
    }
    return std::nullopt;
}

bool SecureFileStorage::set_item(const std::string& key, const std::string& value) {
    const std::lock_guard lock(mutex_);
    try {
        Json map = Json::object();
        try {
            // Only SecureStorageError from loading is swallowed. Any other exception reaches the
            // outer handler, and the call answers false with nothing written.
            map = _load_map();
        } catch (const SecureStorageError&) {
            // A file that cannot be read (damaged, or under a lost key) is replaced by one that
            // holds only the new item; the file layer has logged why.
        }
        // An existing value under the same key is overwritten.
        map[key] = value;
        secure_storage_.save_encrypted_session(map, file_path_);
        log().debug("Encrypted session data saved for key: " + key);
        return true;
    } catch (const SecureStorageError& e) {
        log().error(std::string("Failed to save encrypted session data: ") + e.what());
        _set_error(e.what());
    } catch (const std::exception& e) {
        log().error(std::string("Unexpected error saving session data: ") + e.what());
        _set_error(e.what());
    }
    return false;
}

bool SecureFileStorage::remove_item(const std::string& key) {
    const std::lock_guard lock(mutex_);
    try {
        Json map = Json::object();
        try {
            // Unlike set_item, an unreadable file is never rewritten here. The caller gets false
            // and can delete the whole file.
            map = _load_map();
        } catch (const SecureStorageError& e) {
            // Left as it is: the file layer has logged why it cannot be read.
            _set_error(e.what());
            return false;
        }
        // A key that is not there needs no write and counts as success.
        if (!map.contains(key)) return true;
        map.erase(key);
        // Removing the last item deletes the file instead of saving an empty map. A
        // filesystem_error from exists or remove is caught below as an unexpected error.
        if (!map.empty()) {
            secure_storage_.save_encrypted_session(map, file_path_);
        } else if (std::filesystem::exists(file_path_)) {
            std::filesystem::remove(file_path_);
            log().debug("Empty session file removed");
        }
        log().debug("Encrypted session data updated, removed key: " + key);
        return true;
    } catch (const SecureStorageError& e) {
        log().error(std::string("Failed to remove encrypted session data: ") + e.what());
        _set_error(e.what());
    } catch (const std::exception& e) {
        log().error(std::string("Unexpected error removing session data: ") + e.what());
        _set_error(e.what());
    }
    return false;
}

bool SecureFileStorage::delete_file() {
    const std::lock_guard lock(mutex_);
    std::error_code ec;
    // The error_code overload does not throw. A file that is already gone gives false without an
    // error, so it still answers true.
    const bool removed = std::filesystem::remove(file_path_, ec);
    if (ec) {
        _set_error("Cannot delete " + file_path_.string() + ": " + ec.message());
        // last_error_ is read directly because the mutex is already held.
        log().error("Failed to delete the session file: " + last_error_);
        return false;
    }
    if (removed) log().debug("Session file deleted: " + file_path_.string());
    return true;
}

// ---------------------------------------------------------------------------------------------
// SessionManager

namespace {

// A session that cannot be stored: a token or the user's id is missing.
class MissingAttributes : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void wipe_string_member(Json& object, const char* name) {
    const auto it = object.find(name);
    if (it != object.end() && it->is_string()) {
        // get_ref gives the string inside the JSON value, so the token bytes there are overwritten
        // in place and the length stays the same.
        std::string& text = it->get_ref<std::string&>();
        OPENSSL_cleanse(text.data(), text.size());
    }
}

// Stored null or a number stands for no token: the client then refuses the pair.
std::string token_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

SessionManager::SessionManager(SecureFileStorage& storage, SupabaseSessionClient& supabase_client)
    : storage_(storage), supabase_(supabase_client) {
    log().info("SessionManager initialized with encrypted storage");
}

std::string SessionManager::session_record_text(const AuthSession& session) {
    // Collects every missing field before throwing. For example, empty access and refresh tokens
    // give "access_token, refresh_token". A session with no user passes; a user with an empty id
    // does not.
    std::string missing;
    if (session.access_token.empty()) missing += "access_token";
    if (session.refresh_token.empty())
        missing += std::string(missing.empty() ? "" : ", ") + "refresh_token";
    if (session.user && session.user->id.empty())
        missing += std::string(missing.empty() ? "" : ", ") + "user.id";
    if (!missing.empty()) throw MissingAttributes(missing);

    Json record = Json::object();
    record["access_token"] = session.access_token;
    record["refresh_token"] = session.refresh_token;
    // Absent optional values are written as JSON null, so the record always has the same members.
    record["expires_at"] = session.expires_at ? Json(*session.expires_at) : Json(nullptr);
    record["token_type"] = session.token_type;
    if (session.user) {
        Json user = Json::object();
        user["id"] = session.user->id;
        user["email"] = session.user->email ? Json(*session.user->email) : Json(nullptr);
        user["user_metadata"] = session.user->user_metadata;
        record["user"] = std::move(user);
    } else {
        record["user"] = nullptr;
    }
    std::string text;
    try {
        text = to_json_text(record, JsonLayout::SPACED);
    } catch (...) {
        wipe_string_member(record, "access_token");
        wipe_string_member(record, "refresh_token");
        throw;
    }
    wipe_string_member(record, "access_token");
    wipe_string_member(record, "refresh_token");
    return text;
}

bool SessionManager::save_session(const std::optional<AuthSession>& session) {
    const std::lock_guard lock(mutex_);
    if (!session) {
        log().warning("Attempted to save empty session");
        return false;
    }
    try {
        SecretText text;
        try {
            text = SecretText(session_record_text(*session));
        } catch (const MissingAttributes& e) {
            log().error(std::string("Session object missing required attributes: ") + e.what());
            return false;
        }
        // The storage has already recorded why the write failed; last_error carries that into this
        // log line.
        if (!storage_.set_item("session", text.str())) {
            log().error("Failed to save session to encrypted storage: " + storage_.last_error());
            return false;
        }
        log().info("Session saved successfully with encryption");
        return true;
    } catch (const std::exception& e) {
        log().error(std::string("Unexpected error saving session: ") + e.what());
        return false;
    }
}

std::optional<AuthUser> SessionManager::restore_session() {
    const std::lock_guard lock(mutex_);
    try {
        SecureFileStorage::ReadResult item = storage_.read_item("session");
        // The value goes into SecretText before the status checks, so it is held there on every
        // return path.
        const SecretText stored(std::move(item.value));
        // A read failure returns without removing anything. Removing would fail the same way and
        // would discard a session that may be readable later.
        if (item.status == SecureFileStorage::ReadStatus::FAILED) {
            // Unreadable for now (a locked keyring, say): keep it for the next start.
            log().error("Failed to load session from encrypted storage: " + item.error);
            return std::nullopt;
        }
        // A stored empty string is treated the same as no session.
        if (item.status == SecureFileStorage::ReadStatus::ABSENT || stored.empty()) {
            log().debug("No saved session found");
            return std::nullopt;
        }

        Json record;
        try {
            record = parse_json_text(stored.view());
        } catch (const std::exception& e) {
            log().error("Failed to parse session data: " +
                        storage_detail::without_quoted_input(e.what()));
            // Text that does not parse can never be restored, so it is removed. The parser message
            // is stripped of quoted input, which could be part of a token.
            storage_.remove_item("session");
            return std::nullopt;
        }
        if (!record.is_object() || !record.contains("access_token") ||
            !record.contains("refresh_token")) {
            log().warning("Session data missing required fields");
            storage_.remove_item("session");
            return std::nullopt;
        }
        // Tokens are copied into SecretText and then wiped from the parsed record, so only the
        // SecretText copies remain.
        const SecretText access_token(token_text(record["access_token"]));
        const SecretText refresh_token(token_text(record["refresh_token"]));
        wipe_string_member(record, "access_token");
        wipe_string_member(record, "refresh_token");

        SupabaseSessionClient::Result answer =
            supabase_.set_session(access_token.str(), refresh_token.str());
        switch (answer.status) {
            case SupabaseSessionClient::Status::OK:
                if (answer.user) {
                    log().info("Session restored successfully for: " +
                               answer.user->email.value_or("(no e-mail address)"));
                    return std::move(answer.user);
                }
                // OK without a user breaks out to the same path as REFUSED: the stored session is
                // removed.
                break;
            case SupabaseSessionClient::Status::REFUSED:
                break;
            case SupabaseSessionClient::Status::UNREACHABLE:
                // One start without the network must not sign the user out for good: the
                // failure is reported, but the stored session stays for the next start.
                log().error("Unexpected error restoring session: " + answer.error);
                return std::nullopt;
        }
        log().warning("Failed to restore session - invalid or expired tokens");
        if (!answer.error.empty())
            log().debug("The service refused the stored session: " + answer.error);
        // Reached only for a refusal, or for OK without a user.
        storage_.remove_item("session");
        return std::nullopt;
    } catch (const std::exception& e) {
        log().error(std::string("Unexpected error restoring session: ") + e.what());
        // Any other exception also removes the stored session.
        storage_.remove_item("session");
        return std::nullopt;
    }
}

bool SessionManager::clear_session() {
    const std::lock_guard lock(mutex_);
    try {
        bool cleared = storage_.remove_item("session");
        if (!cleared) {
            // The item could not be taken out (a file that does not decrypt, a failed rewrite).
            // A sign-out must not leave a session on disk, so the whole file goes.
            log().warning("Deleting the session file, which could not be updated: " +
                          storage_.last_error());
            // Only a failed removal leads to deleting the whole file, including any other items in
            // it.
            cleared = storage_.delete_file();
        }
        if (!cleared) {
            log().error("Failed to clear session: " + storage_.last_error());
            return false;
        }
        log().info("Session cleared successfully");
        return true;
    } catch (const std::exception& e) {
        log().error(std::string("Failed to clear session: ") + e.what());
        return false;
    }
}

bool SessionManager::has_session() {
    const std::lock_guard lock(mutex_);
    try {
        // get_item also answers none for an unreadable file or a non-string value, so those report
        // no session.
        return storage_.get_item("session").has_value();
    } catch (const std::exception& e) {
        log().error(std::string("Failed to check session existence: ") + e.what());
        return false;
    }
}

}  // namespace wrenfold
