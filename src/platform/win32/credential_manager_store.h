#pragma once

#include <memory>

#include "platform/credential_store.h"

namespace wrenfold::platform {

// The current user's Windows Credential Manager, generic credentials (CredReadW / CredWriteW).
// A secret for (service, user) lives under the target name `service` with that user name, or
// under "user@service" when the bare service name is taken by another user name.
std::unique_ptr<CredentialStore> make_credential_manager_store();

}  // namespace wrenfold::platform
