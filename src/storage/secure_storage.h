#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/json_text.h"
#include "platform/credential_store.h"
#include "platform/machine_info.h"
#include "storage/fernet.h"

// Everything the client keeps on disk is encrypted here: a data key (a Fernet key) lives in the
// OS credential store, else in a fallback key file bound to this user on this machine, and
// every encryption and decryption looks it up afresh.
namespace wrenfold {

inline constexpr std::string_view SERVICE_NAME = "wrenfold_client";
inline constexpr std::string_view KEYRING_USERNAME = "encryption_key";
inline constexpr std::string_view FALLBACK_KEY_FILE = ".keyfile.enc";
inline constexpr std::size_t FALLBACK_SALT_LENGTH = 32;
inline constexpr int PBKDF2_ITERATIONS = 100000;

// The one error kind of the secure-storage layer. Each layer that catches one puts its own
// prefix in front and raises it again, so texts nest ("Load operation failed: Decryption
// failed: "). Never carries a key or a token. Invalid arguments are std::invalid_argument.
class SecureStorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An argument of the wrong kind (a map that is not a JSON object, a value the JSON writer
// cannot write). Every layer logs it and passes it on unchanged.
class InvalidArgumentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// An argument of the right kind with an unusable value (an empty file path).
class InvalidValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Seams for tests; a default-constructed value means the real thing everywhere.
struct SecureStorageOptions {
    // The credential store; none: the process-wide store chosen by platform::setup_keyring.
    std::shared_ptr<platform::CredentialStore> credential_store;
    // Path of the fallback key file; none: ".keyfile.enc" in get_config_dir(), resolved per use.
    std::optional<std::filesystem::path> fallback_key_path;
    // Describes the machine for the fallback key's master key; none: platform::describe_machine.
    std::function<platform::MachineDescription()> describe_machine;
    // Wall clock in Unix seconds; none: the system clock.
    std::function<std::int64_t()> clock;
};

// SHA-256 fingerprint (64 lower-case hex digits) of this user on this machine.
std::string _get_system_fingerprint(const std::function<platform::MachineDescription()>& describe);
// PBKDF2-HMAC-SHA256, PBKDF2_ITERATIONS rounds, 32 bytes.
SecretText _derive_master_key(std::string_view system_fingerprint, std::string_view salt);
std::filesystem::path _get_fallback_key_path();

class SecureStorage {
public:
    explicit SecureStorage(SecureStorageOptions options = {});

    // The data key, as its 44-character text. Throws SecureStorageError.
    SecretText get_encryption_key_with_fallback();

    // The map as one Fernet token. Throws InvalidArgumentError (not a map, or not writable as
    // JSON) or SecureStorageError.
    std::string encrypt_data(const Json& payload);
    // The JSON value inside a token. Throws SecureStorageError.
    Json decrypt_data(std::string_view encrypted_data);

    // Writes the map's token as the whole file, atomically and readable by the owner only.
    // Throws InvalidArgumentError, InvalidValueError or SecureStorageError.
    void save_encrypted_session(const Json& session_data, const std::filesystem::path& file_path);
    // The map read back; none when nothing is at the path or the file is empty. Throws
    // InvalidValueError (empty path) or SecureStorageError.
    std::optional<Json> load_encrypted_session(const std::filesystem::path& file_path);

    const std::string service_name;
    const std::string keyring_username;

private:
    SecretText _get_or_create_encryption_key();
    void _save_key_to_fallback(std::string_view key);
    std::optional<SecretText> _load_key_from_fallback();

    std::shared_ptr<platform::CredentialStore> _store();
    std::filesystem::path _fallback_path() const;
    std::string _fingerprint() const;
    std::int64_t _now() const;

    SecureStorageOptions options_;
    std::shared_ptr<platform::CredentialStore> store_;
};

// Conveniences over the file layer for code outside the class.
std::unique_ptr<SecureStorage> create_secure_storage();
void save_session_securely(const Json& session_data, const std::filesystem::path& file_path);
std::optional<Json> load_session_securely(const std::filesystem::path& file_path);

}  // namespace wrenfold
