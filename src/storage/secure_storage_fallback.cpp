// The fallback key file: the data key under a master key derived from this user on this
// machine, for systems whose credential store refused the key.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>

#include "foundation/app_paths.h"
#include "storage/secure_storage.h"
#include "storage/secure_storage_internal.h"

namespace wrenfold {

using storage_detail::log;

namespace {

// Part of the key derivation: changing any of them makes existing key files unreadable.
constexpr std::string_view APP_IDENTIFIER = "wrenfold_client";    // 15 characters
// SALT_PREFIX goes into salt_for; FALLBACK_PREFIX goes into the reduced fingerprint used when the
// machine description fails.
constexpr std::string_view SALT_PREFIX = "wrenfold_salt_";        // 14 characters
constexpr std::string_view FALLBACK_PREFIX = "wrenfold_backup_";  // 16 characters

std::string salt_for(std::string_view fingerprint) {
    // SHA-256 of prefix and fingerprint, so the loader recomputes the salt from the fingerprint
    // alone. The 32-byte digest already has FALLBACK_SALT_LENGTH bytes, so resize keeps it whole.
    std::string salt = storage_detail::sha256(std::string(SALT_PREFIX) + std::string(fingerprint));
    salt.resize(FALLBACK_SALT_LENGTH);
    return salt;
}

// The Fernet key text of the master key.
SecretText master_fernet_key(std::string_view fingerprint) {
    // PBKDF2 gives 32 raw bytes, whose base64url text is 44 characters: a valid Fernet key whose
    // halves sign and encrypt the key file.
    const std::string salt = salt_for(fingerprint);
    const SecretText master = _derive_master_key(fingerprint, salt);
    return SecretText(base64url_encode(master.view()));
}

}  // namespace

std::string _get_system_fingerprint(const std::function<platform::MachineDescription()>& describe) {
    try {
        const platform::MachineDescription d = describe();
        // A description that reports an error takes the same path as one that throws.
        if (!d.error.empty()) throw std::runtime_error(d.error);
        const std::string system_info = "platform:" + d.platform + "|machine:" + d.machine +
                                        "|processor:" + d.processor + "|username:" + d.username +
                                        "|app_name:" + std::string(APP_IDENTIFIER);
        return storage_detail::to_hex(storage_detail::sha256(system_info));
    } catch (const std::exception& e) {
        // The reduced form uses only platform and user name under another prefix, so it yields
        // another fingerprint. A key file written under one form fails the fingerprint check under
        // the other.
        log().warning(std::string("Failed to generate system fingerprint: ") + e.what());
        const platform::MachineDescription d = describe();
        return storage_detail::to_hex(
            storage_detail::sha256(std::string(FALLBACK_PREFIX) + d.platform + "_" + d.username));
    }
}

SecretText _derive_master_key(std::string_view system_fingerprint, std::string_view salt) {
    std::string key(32, '\0');
    // Returns 1 on success. On failure the partly filled buffer is wiped before throwing.
    if (PKCS5_PBKDF2_HMAC(system_fingerprint.data(), static_cast<int>(system_fingerprint.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), PBKDF2_ITERATIONS, EVP_sha256(),
                          static_cast<int>(key.size()),
                          reinterpret_cast<unsigned char*>(key.data())) != 1) {
        OPENSSL_cleanse(key.data(), key.size());
        throw std::runtime_error("PBKDF2-HMAC-SHA256 failed");
    }
    return SecretText(std::move(key));
}

std::filesystem::path _get_fallback_key_path() {
    return get_config_dir() / std::string(FALLBACK_KEY_FILE);
}

std::filesystem::path SecureStorage::_fallback_path() const {
    // A path given in the options is used as it is, and its folder's permissions are left alone.
    if (options_.fallback_key_path) return *options_.fallback_key_path;
    std::filesystem::path path = _get_fallback_key_path();
    // The configuration folder holds secrets: keep it to its owner.
    std::error_code ec;
    // owner_all with replace leaves read, write and execute for the owner only. The error_code
    // form keeps a failure here from stopping the save or load.
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
    return path;
}

std::string SecureStorage::_fingerprint() const {
    // The describe_machine option, when set, replaces platform::describe_machine.
    return _get_system_fingerprint(options_.describe_machine ? options_.describe_machine
                                                             : &platform::describe_machine);
}

void SecureStorage::_save_key_to_fallback(std::string_view key) {
    try {
        const std::string fingerprint = _fingerprint();
        const std::string salt = salt_for(fingerprint);
        const SecretText master = master_fernet_key(fingerprint);
        Json record = Json::object();
        record["key"] = std::string(key);
        record["salt"] = storage_detail::to_hex(salt);
        record["created_at"] = _now();
        record["system_fingerprint"] = fingerprint;
        SecretText plaintext(to_json_text(record, JsonLayout::COMPACT));
        // After serialisation, the Json's own copy of the key is overwritten with NULs. The
        // serialised text lives in SecretText and is wiped with it.
        record["key"].get_ref<std::string&>().assign(record["key"].get_ref<std::string&>().size(),
                                                     '\0');
        const std::string token =
            Fernet(master.view()).encrypt(plaintext.view(), static_cast<std::uint64_t>(_now()));
        const std::filesystem::path path = _fallback_path();
        // Written atomically with mode 0600, so readers never see a partial file and only the
        // owner can read it.
        write_file_atomically(path, token, 0600);
        log().info("Encryption key saved to fallback file: " + path.string());
    } catch (const std::exception& e) {
        log().error(std::string("Failed to save key to fallback file: ") + e.what());
        throw SecureStorageError(std::string("Fallback key save failed: ") + e.what());
    }
}

// Works in two phases. Failures locating, reading or preparing to decrypt the file throw
// SecureStorageError. Failures decrypting or interpreting it return nullopt, as a missing file
// does. The key chain catches the throw and treats both outcomes alike, going on to make a new
// key.
std::optional<SecretText> SecureStorage::_load_key_from_fallback() {
    std::string token;
    std::string fingerprint;
    SecretText master;
    try {
        const std::filesystem::path path = _fallback_path();
        std::error_code ec;
        // The error_code form tells "not there" from "cannot tell"; the latter is thrown, not
        // treated as absent.
        const bool exists = std::filesystem::exists(path, ec);
        if (ec) throw std::runtime_error(ec.message() + ": " + path.string());
        if (!exists) {
            log().debug("Fallback key file not found");
            return std::nullopt;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("Cannot open " + path.string());
        // The whole file is one token and is not trimmed; the base64 decoder skips line ends
        // anyway.
        token.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) throw std::runtime_error("Cannot read " + path.string());
        fingerprint = _fingerprint();
        master = master_fernet_key(fingerprint);
    } catch (const std::exception& e) {
        log().error(std::string("Failed to load key from fallback file: ") + e.what());
        throw SecureStorageError(std::string("Fallback key load failed: ") + e.what());
    }

    try {
        // A file made on another machine or for another user derives another master key, so its
        // HMAC fails, and the InvalidToken ends in nullopt.
        const SecretText plaintext(Fernet(master.view()).decrypt(token));
        Json record;
        try {
            record = parse_json_text(plaintext.view());
        } catch (const std::exception& e) {
            throw std::runtime_error(storage_detail::without_quoted_input(e.what()));
        }
        if (!record.is_object()) throw std::runtime_error("The key record is not a JSON object");
        const auto stored = record.find("system_fingerprint");
        // A missing or different stored fingerprint also yields nullopt, even after decryption
        // succeeded.
        if (stored == record.end() || !stored->is_string() ||
            stored->get<std::string>() != fingerprint) {
            log().warning("System fingerprint mismatch - key file may be from different system");
            return std::nullopt;
        }
        const auto key = record.find("key");
        if (key == record.end() || !key->is_string()) {
            throw std::runtime_error("The key record has no key");
        }
        SecretText result(key->get<std::string>());
        // Wipes the parsed record's copy of the key before the record is destroyed; the returned
        // SecretText holds its own copy.
        std::string& held = key->get_ref<std::string&>();
        OPENSSL_cleanse(held.data(), held.size());
        log().info("Encryption key loaded from fallback file");
        return result;
    } catch (const std::exception& e) {
        log().warning(std::string("Failed to decrypt fallback key file: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace wrenfold
