/*
 * Looks up the data key, and encrypts or decrypts JSON with it, with small helpers for the storage
 * layer. get_encryption_key_with_fallback runs under one process-wide mutex. It tries the
 * credential store, then the fallback key file (copying a key it finds into the store), then
 * generates a key and saves it to the store or, failing that, to the file. encrypt_data and
 * decrypt_data look the key up on every call, build a Fernet from it and keep plaintext in
 * SecretText so it is wiped. Errors are logged and rethrown as SecureStorageError with a prefix,
 * except InvalidArgumentError, which passes through unchanged.
 */
#include "storage/secure_storage.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <mutex>

#include "storage/secure_storage_internal.h"

namespace wrenfold {

namespace storage_detail {

Logger& log() {
    // A function-local static: looked up once, on first use, with thread-safe initialisation.
    static Logger& logger = get_logger("utils.secure_storage");
    return logger;
}

// Python type names for error texts: an array gives "Expected dict, got list", and signed and
// unsigned integers both give "int".
std::string kind_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object:
            return "dict";
        case Json::value_t::array:
            return "list";
        case Json::value_t::string:
            return "str";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "int";
        case Json::value_t::number_float:
            return "float";
        case Json::value_t::null:
            return "NoneType";
        case Json::value_t::binary:
            return "bytes";
        default:
            return "object";
    }
}

// Replaces each "last read: ..." run, up to the next "; " or the end, with "last read: (hidden)",
// so parse errors never quote decrypted text.
std::string without_quoted_input(std::string message) {
    static constexpr std::string_view MARK = "last read: ";
    for (auto at = message.find(MARK); at != std::string::npos; at = message.find(MARK, at)) {
        auto end = message.find("; ", at);
        if (end == std::string::npos) end = message.size();
        message.replace(at, end - at, "last read: (hidden)");
        // Steps past the 19-character replacement so the next search cannot match it again.
        at += 19;
    }
    return message;
}

std::string sha256(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    // Raw digest bytes, 32 for SHA-256; to_hex turns them into printable text.
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string to_hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        // High nibble first: the byte 0xAB gives "ab", so a 32-byte digest becomes 64 characters.
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

}  // namespace storage_detail

using storage_detail::log;

namespace {

// Two threads that both find no key would each make one, and one of them would encrypt under a
// key that is lost at once; one lock around the whole chain prevents that.
std::mutex& chain_mutex() {
    // One mutex for every SecureStorage in the process, so separately created objects, such as
    // those of the conveniences below, still take turns.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

// store_ stays empty when the options give no store, so _store picks the process-wide one at each
// use.
SecureStorage::SecureStorage(SecureStorageOptions options)
    : service_name(SERVICE_NAME),
      keyring_username(KEYRING_USERNAME),
      options_(std::move(options)),
      store_(options_.credential_store) {
    log().info("SecureStorage initialized");
}

std::shared_ptr<platform::CredentialStore> SecureStorage::_store() {
    // Resolved at use, not at construction: setup_keyring may run after this object exists.
    return store_ ? store_ : platform::get_keyring();
}

std::int64_t SecureStorage::_now() const {
    // A clock option fixes time stamps for tests and also decides which encrypt overload
    // encrypt_data calls.
    if (options_.clock) return options_.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

SecretText SecureStorage::_get_or_create_encryption_key() {
    return get_encryption_key_with_fallback();
}

SecretText SecureStorage::get_encryption_key_with_fallback() {
    // The lock covers store and file reads and writes alike. std::mutex is not recursive, so
    // nothing under it may call this method again.
    const std::lock_guard lock(chain_mutex());
    try {
        // Holding the shared_ptr keeps the store alive for the whole chain even if the
        // process-wide store is replaced meanwhile.
        const std::shared_ptr<platform::CredentialStore> store_holder = _store();
        platform::CredentialStore& store = *store_holder;

        // Step 1: the credential store.
        {
            platform::CredentialResult read = store.read(service_name, keyring_username);
            // The secret moves into SecretText so it is wiped however this scope ends.
            SecretText secret(std::move(read.secret));
            read.secret.clear();
            switch (read.status) {
                case platform::CredentialStatus::OK:
                    if (!secret.empty()) {
                        try {
                            // Building a Fernet checks that the text decodes to 32 bytes. A
                            // malformed stored key is logged, and the chain goes on to the
                            // fallback file.
                            const Fernet check(secret.view());
                            log().info("Encryption key retrieved from keyring");
                            return secret;
                        } catch (const std::exception& e) {
                            log().warning(std::string("Keyring access failed: ") + e.what());
                        }
                    }
                    break;
                case platform::CredentialStatus::NOT_FOUND:
                    break;
                case platform::CredentialStatus::UNAVAILABLE:
                    log().warning("Keyring access failed: " + read.error);
                    break;
                case platform::CredentialStatus::FAILED:
                    // The store exists and may well hold the key (locked, busy, timed out):
                    // making a new key now would overwrite it and orphan everything encrypted
                    // under it. Fail this call; the next one asks again.
                    log().warning("Keyring access failed: " + read.error);
                    throw SecureStorageError("Keyring read failed: " + read.error);
            }
        }

        // Step 2: the fallback key file.
        try {
            // A load that throws (unreadable file, failed derivation) or a key Fernet rejects is
            // caught below and logged, and the chain goes on to make a new key.
            std::optional<SecretText> loaded = _load_key_from_fallback();
            if (loaded && !loaded->empty()) {
                const Fernet check(loaded->view());
                log().info("Encryption key retrieved from fallback file");
                // Copies the found key into the store so later calls stop at step 1. A failed copy
                // is only logged, and the key is still returned.
                const platform::CredentialResult write =
                    store.write(service_name, keyring_username, loaded->view());
                if (write.status == platform::CredentialStatus::OK) {
                    log().info("Key migrated from fallback to keyring");
                } else {
                    log().warning("Failed to migrate key to keyring: " + write.error);
                }
                return std::move(*loaded);
            }
        } catch (const std::exception& e) {
            log().warning(std::string("Fallback key load failed: ") + e.what());
        }

        // Step 3: a new key.
        log().info("Generating new encryption key (keyring and fallback unavailable)");
        SecretText key = Fernet::generate_key();
        const platform::CredentialResult write =
            store.write(service_name, keyring_username, key.view());
        // A new key is saved before it is returned. If both store and file fail, the call throws
        // instead of handing out a key that would be lost with the process.
        if (write.status == platform::CredentialStatus::OK) {
            log().info("New key saved to keyring");
            return key;
        }
        log().warning("Failed to save new key to keyring: " + write.error);
        try {
            _save_key_to_fallback(key.view());
        } catch (const std::exception& e) {
            log().error(std::string("Failed to save new key to fallback: ") + e.what());
            throw SecureStorageError("Failed to save encryption key to any storage method");
        }
        log().info("New key saved to fallback file");
        return key;
    } catch (const std::exception& e) {
        log().error(std::string("All key retrieval methods failed: ") + e.what());
        throw SecureStorageError(std::string("Key management failed completely: ") + e.what());
    }
}

std::string SecureStorage::encrypt_data(const Json& payload) {
    try {
        // Checked before the key lookup, so a wrong argument never creates a key.
        if (!payload.is_object()) {
            throw InvalidArgumentError("Expected dict, got " + storage_detail::kind_name(payload));
        }
        const SecretText key = _get_or_create_encryption_key();
        const Fernet cipher(key.view());
        SecretText plaintext;
        try {
            plaintext = SecretText(to_json_text(payload, JsonLayout::COMPACT));
        } catch (const std::exception& e) {
            // A value the JSON writer refuses counts as a wrong argument, not a storage failure.
            throw InvalidArgumentError(e.what());
        }
        // Without a clock option, the one-argument overload reads the system clock itself.
        std::string token =
            options_.clock ? cipher.encrypt(plaintext.view(), static_cast<std::uint64_t>(_now()))
                           : cipher.encrypt(plaintext.view());
        log().debug("Data encrypted successfully");
        return token;
    } catch (const InvalidArgumentError& e) {
        // InvalidArgumentError is rethrown unchanged; any other error becomes SecureStorageError
        // prefixed "Encryption failed: ".
        log().error(std::string("Invalid input type for encryption: ") + e.what());
        throw;
    } catch (const std::exception& e) {
        log().error(std::string("Failed to encrypt data: ") + e.what());
        throw SecureStorageError(std::string("Encryption failed: ") + e.what());
    }
}

Json SecureStorage::decrypt_data(std::string_view encrypted_data) {
    try {
        // Checked before the key lookup, so decrypting nothing never creates a key. The error is
        // wrapped like the rest: "Decryption failed: Cannot decrypt empty data".
        if (encrypted_data.empty()) throw SecureStorageError("Cannot decrypt empty data");
        const SecretText key = _get_or_create_encryption_key();
        const Fernet cipher(key.view());
        // A bad token throws InvalidToken, whose text is empty, so the caller sees just
        // "Decryption failed: ".
        const SecretText plaintext(cipher.decrypt(encrypted_data));
        Json value;
        try {
            value = parse_json_text(plaintext.view());
        } catch (const std::exception& e) {
            // Parse errors are rewritten without the quoted input before they reach the log or the
            // caller.
            throw std::runtime_error(storage_detail::without_quoted_input(e.what()));
        }
        log().debug("Data decrypted successfully");
        return value;
    } catch (const InvalidArgumentError& e) {
        log().error(std::string("Invalid input type for decryption: ") + e.what());
        throw;
    } catch (const std::exception& e) {
        log().error(std::string("Failed to decrypt data: ") + e.what());
        throw SecureStorageError(std::string("Decryption failed: ") + e.what());
    }
}

// Each convenience call builds a new object with default options, so the key chain runs again
// every time.
std::unique_ptr<SecureStorage> create_secure_storage() { return std::make_unique<SecureStorage>(); }

void save_session_securely(const Json& session_data, const std::filesystem::path& file_path) {
    create_secure_storage()->save_encrypted_session(session_data, file_path);
}

std::optional<Json> load_session_securely(const std::filesystem::path& file_path) {
    return create_secure_storage()->load_encrypted_session(file_path);
}

}  // namespace wrenfold
