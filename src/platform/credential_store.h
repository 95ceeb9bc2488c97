#pragma once

#include <memory>
#include <string>
#include <string_view>

// The operating system's credential store: one secret under a service name and a user name.
// Linux: the Secret Service (libsecret). Windows: the Credential Manager (generic credentials).
// Nothing here logs; every failure comes back as a status with a readable text.
namespace wrenfold::platform {

enum class CredentialStatus {
    OK,           // read: the secret is in `secret`; write: the secret is stored
    NOT_FOUND,    // read only: the store answered and holds no such entry
    UNAVAILABLE,  // there is no store to ask (no D-Bus session, no Secret Service)
    FAILED,       // the store exists but the call failed: locked, refused, timed out, ...
};

struct CredentialResult {
    CredentialStatus status = CredentialStatus::FAILED;
    std::string secret;  // a successful read only; the caller wipes it when done
    std::string error;   // UNAVAILABLE / FAILED: why; never holds the secret
};

// Text form of a status for log lines: "ok", "not found", "unavailable", "failed".
std::string_view to_string(CredentialStatus status) noexcept;

// One backend of the credential store. Implementations are safe to call from any thread and
// never block without bound.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual CredentialResult read(std::string_view service, std::string_view username) = 0;
    // Creates or replaces the entry. Answers OK, UNAVAILABLE or FAILED.
    virtual CredentialResult write(std::string_view service, std::string_view username,
                                   std::string_view secret) = 0;
};

// The platform's own store (defined once per implementation folder).
std::unique_ptr<CredentialStore> make_platform_credential_store();

// Makes the platform's store the process-wide credential store. The first step of start-up.
void setup_keyring();
// Replaces the process-wide store (tests hand in the in-memory store).
void set_keyring(std::shared_ptr<CredentialStore> store);
// The process-wide store: the one chosen last; the platform's store when nothing was chosen.
std::shared_ptr<CredentialStore> get_keyring();

// Overwrites a buffer that held a secret, in a way the optimiser cannot drop.
void wipe_secret(std::string& text) noexcept;

}  // namespace wrenfold::platform
