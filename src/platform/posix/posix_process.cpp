#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process.h"

namespace wrenfold::platform {

bool send_missing_standard_output_to_null() {
    if (::fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF) return false;
    // Not O_CLOEXEC: when the null device lands on descriptor 1 itself, dup2 below does not
    // touch it, and programs we start (the browser) should inherit working streams.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) return false;
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    if (null_fd != STDOUT_FILENO && null_fd != STDERR_FILENO) ::close(null_fd);
    return true;
}

// The shell identity is a Windows notion; desktop environments here group windows by class.
std::optional<std::string> set_app_user_model_id(std::string_view) { return std::nullopt; }

}  // namespace wrenfold::platform
