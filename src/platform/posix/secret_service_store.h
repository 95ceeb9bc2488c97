#pragma once

#include <chrono>
#include <memory>

#include "platform/credential_store.h"

namespace wrenfold::platform {

// How long one Secret Service call may take. Long enough for the user to answer an unlock
// prompt of the keyring; a prompt nobody can see (no display for it) ends as FAILED.
inline constexpr std::chrono::milliseconds SECRET_SERVICE_TIMEOUT{15000};

// The Secret Service (gnome-keyring, KeePassXC, ...) through libsecret's asynchronous API, each
// call bounded by `timeout`. Items carry the attributes "service" and "username".
std::unique_ptr<CredentialStore> make_secret_service_store(
    std::chrono::milliseconds timeout = SECRET_SERVICE_TIMEOUT);

}  // namespace wrenfold::platform
