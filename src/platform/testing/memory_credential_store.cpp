/*
 * Keeps secrets in a map keyed by (service, username), with every method behind one mutex. read
 * and write count each call, including failing ones, and consult their own mode before touching
 * the map. put and peek reach the map directly, are not counted, and ignore the modes.
 */
#include "platform/testing/memory_credential_store.h"

namespace wrenfold::platform {
namespace {

// Any mode other than UNAVAILABLE, in practice FAILING, is reported as FAILED with the
// locked-store message. WORKING never reaches this function.
CredentialResult failure(MemoryCredentialStore::Mode mode) {
    if (mode == MemoryCredentialStore::Mode::UNAVAILABLE) {
        return {CredentialStatus::UNAVAILABLE, {}, "No credential store on this system"};
    }
    return {CredentialStatus::FAILED, {}, "The credential store is locked"};
}

}  // namespace

CredentialResult MemoryCredentialStore::read(std::string_view service, std::string_view username) {
    const std::lock_guard lock(mutex_);
    ++reads_;
    if (read_mode_ != Mode::WORKING) return failure(read_mode_);
    const auto it = entries_.find({std::string(service), std::string(username)});
    // A missing entry is NOT_FOUND with an empty secret and message, which keeps it distinct from
    // a failure.
    if (it == entries_.end()) return {CredentialStatus::NOT_FOUND, {}, {}};
    return {CredentialStatus::OK, it->second, {}};
}

CredentialResult MemoryCredentialStore::write(std::string_view service, std::string_view username,
                                              std::string_view secret) {
    const std::lock_guard lock(mutex_);
    ++writes_;
    if (write_mode_ != Mode::WORKING) return failure(write_mode_);
    // Writing the same pair again replaces the secret.
    entries_[{std::string(service), std::string(username)}] = std::string(secret);
    return {CredentialStatus::OK, {}, {}};
}

void MemoryCredentialStore::set_read_mode(Mode mode) {
    const std::lock_guard lock(mutex_);
    read_mode_ = mode;
}

void MemoryCredentialStore::set_write_mode(Mode mode) {
    const std::lock_guard lock(mutex_);
    write_mode_ = mode;
}

void MemoryCredentialStore::put(std::string_view service, std::string_view username,
                                std::string_view secret) {
    const std::lock_guard lock(mutex_);
    entries_[{std::string(service), std::string(username)}] = std::string(secret);
}

std::optional<std::string> MemoryCredentialStore::peek(std::string_view service,
                                                       std::string_view username) const {
    const std::lock_guard lock(mutex_);
    const auto it = entries_.find({std::string(service), std::string(username)});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

int MemoryCredentialStore::read_count() const {
    const std::lock_guard lock(mutex_);
    return reads_;
}

int MemoryCredentialStore::write_count() const {
    const std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace wrenfold::platform
