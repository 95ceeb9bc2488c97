#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.h"

namespace wrenfold::platform {

// A credential store in memory, for tests: it can also play a store that is missing
// (UNAVAILABLE) or one that exists but fails (FAILED: locked, refused, timed out).
class MemoryCredentialStore final : public CredentialStore {
public:
    enum class Mode { WORKING, UNAVAILABLE, FAILING };

    CredentialResult read(std::string_view service, std::string_view username) override;
    CredentialResult write(std::string_view service, std::string_view username,
                           std::string_view secret) override;

    void set_read_mode(Mode mode);
    void set_write_mode(Mode mode);
    // Direct access to the entries, bypassing the modes.
    void put(std::string_view service, std::string_view username, std::string_view secret);
    std::optional<std::string> peek(std::string_view service, std::string_view username) const;
    int read_count() const;
    int write_count() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    Mode read_mode_ = Mode::WORKING;
    Mode write_mode_ = Mode::WORKING;
    int reads_ = 0;
    int writes_ = 0;
};

}  // namespace wrenfold::platform
