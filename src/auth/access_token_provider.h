#pragma once

#include <optional>
#include <string>

namespace wrenfold {

// What the dictation workflow needs of the signed-in session: whether a user is signed in, and
// a current access token for a request. AuthService implements it; tests pass their own.
class AccessTokenProvider {
public:
    virtual ~AccessTokenProvider() = default;
    // No network request; safe on the GUI thread.
    virtual bool is_authenticated() = 0;
    // May refresh the session (network); called from worker threads. Never throws.
    virtual std::optional<std::string> get_access_token() = 0;
};

}  // namespace wrenfold
