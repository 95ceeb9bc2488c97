// POSIX (Linux) implementation of the foundation's operating-system services.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "foundation/json_text.h"
#include "foundation/native.h"

namespace fs = std::filesystem;

namespace wrenfold {

namespace native {

fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return {};
}

// The XDG base-directory convention: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share.
fs::path persistent_app_dir(const fs::path& home, std::string_view app_name) {
    if (const char* data_home = std::getenv("XDG_DATA_HOME");
        data_home != nullptr && *data_home == '/') {
        return fs::path(data_home) / app_name;
    }
    return home / ".local" / "share" / app_name;
}

namespace {

// True when `dir` is a real directory (not a symlink) owned by this user and closed to everybody
// else, tightening the mode of our own directory when needed.
bool is_private_dir(const fs::path& dir) {
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        return false;
    }
    if ((info.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
        return false;
    }
    return true;
}

}  // namespace

// The shared temporary directory is writable by every user, so the client's files never go
// there directly: another user could read them or plant a file or symlink under the names the
// client uses. A directory of this user, mode 0700, is made inside it instead. The name is fixed
// (the uid), so that every call of a run finds the same place; when a stranger holds that name,
// the next numbered name is tried.
fs::path temp_fallback_dir(std::string_view app_name) {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec || temp.empty()) {
        temp = "/tmp";
    }
    const std::string base = std::string(app_name) + "-" + std::to_string(geteuid());
    for (int attempt = 0; attempt < 10; ++attempt) {
        const fs::path dir = temp / (attempt == 0 ? base : base + "." + std::to_string(attempt));
        if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
            if (is_private_dir(dir)) {
                return dir;
            }
        }
    }
    throw std::runtime_error("no private directory of this user can be made in " + temp.string());
}

fs::path executable_path() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : path;
}

void rename_no_replace(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ec.clear();
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        ec.assign(errno, std::generic_category());
        return;
    }
    // File systems without RENAME_NOREPLACE: a hard link fails when the name is taken.
    if (link(from.c_str(), to.c_str()) != 0) {
        ec.assign(errno, std::generic_category());
        return;
    }
    if (unlink(from.c_str()) != 0) {
        ec.assign(errno, std::generic_category());
    }
}

std::tm local_time(std::time_t time) {
    std::tm result{};
    localtime_r(&time, &result);
    return result;
}

}  // namespace native

namespace {

class FdGuard {
public:
    explicit FdGuard(int fd) noexcept : fd_(fd) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

[[noreturn]] void throw_os_error(const std::string& what, int error, const fs::path& path) {
    throw std::runtime_error(what + ": " +
                             os_error_text(std::error_code(error, std::generic_category()), path));
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view content,
                           std::optional<unsigned> mode) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const mode_t create_mode = mode ? static_cast<mode_t>(*mode) : 0666;

    std::random_device random;
    fs::path temp_path;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
        temp_path = folder / ("." + path.filename().string() + suffix);
        // O_EXCL: never open somebody else's file or follow a planted symlink.
        fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (fd < 0 && errno != EEXIST) {
            throw_os_error("Could not create a temporary file", errno, temp_path);
        }
    }
    if (fd < 0) {
        throw_os_error("Could not create a temporary file", EEXIST, temp_path);
    }
    FdGuard guard(fd);
    auto fail = [&](const std::string& what, int error) {
        ::close(guard.release());
        ::unlink(temp_path.c_str());
        throw_os_error(what, error, path);
    };
    // The umask may have narrowed the mode; an explicit mode is meant exactly.
    if (mode && ::fchmod(fd, create_mode) != 0) {
        fail("Could not set the file mode", errno);
    }
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("Could not write", errno);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fsync(fd) != 0) {
        fail("Could not write", errno);
    }
    if (::close(guard.release()) != 0) {
        const int error = errno;
        ::unlink(temp_path.c_str());
        throw_os_error("Could not write", error, path);
    }
    if (::rename(temp_path.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp_path.c_str());
        throw_os_error("Could not replace the file", error, path);
    }
    // Make the rename itself durable; a failure here no longer endangers the content.
    if (const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}

}  // namespace wrenfold
