// The file layer: one map as one Fernet token, the whole content of one file.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "storage/secure_storage.h"
#include "storage/secure_storage_internal.h"

namespace wrenfold {

using storage_detail::log;
namespace fs = std::filesystem;

namespace {

// Builds error text as the code's message followed by the path in single quotes, the form every
// I/O error in this file uses.
std::string io_text(const std::error_code& ec, const fs::path& path) {
    return ec.message() + ": '" + path.string() + "'";
}

// EACCES and EPERM both count as a permission failure, so callers pick the "Permission denied"
// wording for either.
bool is_permission_error(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// Creates the folder with its missing parents; the folders made here hold secrets, so they are
// the owner's alone.
void create_parent_folders(const fs::path& folder) {
    if (folder.empty()) return;
    std::vector<fs::path> missing;
    std::error_code ec;
    // Walks up from the folder and records each path that does not exist yet, deepest first, until
    // it reaches an existing ancestor or an empty path. The root check stops the loop where
    // parent_path returns the same path.
    for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    fs::create_directories(folder, ec);
    // A path that exists but is not a folder, such as a regular file of that name, is turned into
    // a not_a_directory error.
    if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) {
        if (is_permission_error(ec)) {
            throw SecureStorageError("Permission denied creating directory: " +
                                     io_text(ec, folder));
        }
        throw SecureStorageError("Failed to create directory: " + io_text(ec, folder));
    }
    // Only the folders recorded as missing are narrowed to owner-only; folders that already
    // existed keep their modes. A failure here is not reported.
    for (const fs::path& made : missing) {
        fs::permissions(made, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
}

}  // namespace

void SecureStorage::save_encrypted_session(const Json& session_data, const fs::path& file_path) {
    try {
        if (!session_data.is_object()) {
            throw InvalidArgumentError("Expected dict for session_data, got " +
                                       storage_detail::kind_name(session_data));
        }
        if (file_path.empty()) throw InvalidValueError("file_path must be a non-empty string");

        // The data is encrypted before any folder is created, so an encryption failure leaves the
        // disk untouched.
        const std::string encrypted_data = encrypt_data(session_data);
        create_parent_folders(file_path.parent_path());
        try {
            // Temporary file in the same folder, then a rename: a crash or a full disk never
            // leaves half a session, and the file is created owner-only.
            write_file_atomically(file_path, encrypted_data, 0600);
        } catch (const std::exception& e) {
            const std::string text = e.what();
            // The writer reports failures only as text, so a permission error is recognised by
            // finding the system's EACCES or EPERM message inside it.
            if (text.find(std::strerror(EACCES)) != std::string::npos ||
                text.find(std::strerror(EPERM)) != std::string::npos) {
                throw SecureStorageError("Permission denied writing to file: " + text);
            }
            throw SecureStorageError("Failed to write to file: " + text);
        }

        std::error_code ec;
        // The write is checked after the fact: a missing file, a zero size, or an error while
        // asking the size all fail the save.
        if (!fs::exists(file_path, ec) || fs::file_size(file_path, ec) == 0 || ec) {
            throw SecureStorageError("File was not written correctly");
        }
        const auto size = fs::file_size(file_path, ec);
        log().info("Encrypted session data saved to " + file_path.string() + " (" +
                   std::to_string(size) + " bytes)");
    } catch (const InvalidArgumentError& e) {
        log().error(std::string("Invalid input for save_encrypted_session: ") + e.what());
        throw;
    } catch (const InvalidValueError& e) {
        log().error(std::string("Invalid input for save_encrypted_session: ") + e.what());
        throw;
    } catch (const std::exception& e) {
        log().error(std::string("Failed to save encrypted session: ") + e.what());
        throw SecureStorageError(std::string("Save operation failed: ") + e.what());
    }
}

std::optional<Json> SecureStorage::load_encrypted_session(const fs::path& file_path) {
    try {
        if (file_path.empty()) throw InvalidValueError("file_path must be a non-empty string");
        std::error_code ec;
        const fs::file_status status = fs::status(file_path, ec);
        // not_found is tested before the error code because a missing file also sets the code. A
        // missing file is the normal "no session" case and returns none.
        if (status.type() == fs::file_type::not_found) {
            log().debug("Encrypted session file not found: " + file_path.string());
            return std::nullopt;
        }
        if (ec) throw SecureStorageError("Failed to read file: " + io_text(ec, file_path));
        if (!fs::is_regular_file(status)) {
            throw SecureStorageError("Path is not a file: " + file_path.string());
        }
        const auto file_size = fs::file_size(file_path, ec);
        if (ec) throw SecureStorageError("Failed to read file: " + io_text(ec, file_path));
        // An empty file also answers none, with a warning, instead of being handed to decryption.
        if (file_size == 0) {
            log().warning("Encrypted session file is empty: " + file_path.string());
            return std::nullopt;
        }

        std::string encrypted_data;
        {
            // errno is cleared so a value left over from an earlier call is not reported. If
            // opening fails without setting errno, EIO stands in.
            errno = 0;
            std::ifstream in(file_path, std::ios::binary);
            if (!in) {
                const int error = errno;
                const std::error_code open_ec(error ? error : EIO, std::generic_category());
                if (is_permission_error(open_ec)) {
                    throw SecureStorageError("Permission denied reading file: " +
                                             io_text(open_ec, file_path));
                }
                throw SecureStorageError("Failed to read file: " + io_text(open_ec, file_path));
            }
            encrypted_data.assign(std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>());
            // bad() tells a read failure apart from the normal end of file that stops the iterator
            // copy.
            if (in.bad()) {
                throw SecureStorageError(
                    "Failed to read file: " +
                    io_text(std::make_error_code(std::errc::io_error), file_path));
            }
        }
        // A byte count that differs from the size read earlier is rejected rather than decrypted.
        if (encrypted_data.size() != file_size) throw SecureStorageError("File read incomplete");

        // Decryption errors reach the general handler below and come out as "Load operation
        // failed: ...".
        Json session_data = decrypt_data(encrypted_data);
        log().info("Encrypted session data loaded from " + file_path.string() + " (" +
                   std::to_string(file_size) + " bytes)");
        return session_data;
    } catch (const InvalidValueError& e) {
        log().error(std::string("Invalid input for load_encrypted_session: ") + e.what());
        throw;
    } catch (const std::exception& e) {
        log().error(std::string("Failed to load encrypted session: ") + e.what());
        throw SecureStorageError(std::string("Load operation failed: ") + e.what());
    }
}

}  // namespace wrenfold
