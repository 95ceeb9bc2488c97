/*
 * Keeps the process-wide credential store in one shared slot behind one mutex. The setters replace
 * it, and get_keyring fills it with the platform's store on first use.
 */
#include "platform/credential_store.h"

#include <mutex>

namespace wrenfold::platform {
namespace {

std::mutex& keyring_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<CredentialStore>& keyring_slot() {
    static std::shared_ptr<CredentialStore> store;
    return store;
}

}  // namespace

std::string_view to_string(CredentialStatus status) noexcept {
    switch (status) {
        case CredentialStatus::OK:
            return "ok";
        case CredentialStatus::NOT_FOUND:
            return "not found";
        case CredentialStatus::UNAVAILABLE:
            return "unavailable";
        case CredentialStatus::FAILED:
            return "failed";
    }
    // A value outside the enumerators ends here.
    return "failed";
}

void setup_keyring() {
    // The store is built before the lock is taken, so building it does not hold the mutex.
    std::shared_ptr<CredentialStore> store = make_platform_credential_store();
    const std::lock_guard lock(keyring_mutex());
    keyring_slot() = std::move(store);
}

void set_keyring(std::shared_ptr<CredentialStore> store) {
    const std::lock_guard lock(keyring_mutex());
    keyring_slot() = std::move(store);
}

std::shared_ptr<CredentialStore> get_keyring() {
    const std::lock_guard lock(keyring_mutex());
    // An empty slot is refilled here, including one emptied by set_keyring(nullptr).
    if (!keyring_slot()) keyring_slot() = make_platform_credential_store();
    return keyring_slot();
}

void wipe_secret(std::string& text) noexcept {
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
}

}  // namespace wrenfold::platform
