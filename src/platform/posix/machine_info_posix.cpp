/*
 * Describes the current machine and user from uname, the first processor model line of
 * /proc/cpuinfo and the effective user's passwd entry, with environment fallbacks. The first
 * problem met is kept in error, and the rest of the description is still filled.
 */
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/machine_info.h"

namespace wrenfold::platform {
namespace {

std::string trim(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text made only of whitespace gives an empty string.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The first "model name" of /proc/cpuinfo; empty where the kernel gives none (some ARM boards).
std::string processor_text() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // rfind from position 0 matches only at the start of the line.
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos) return trim(line.substr(colon + 1));
        }
    }
    return {};
}

}  // namespace

MachineDescription describe_machine() {
    MachineDescription d;
    struct utsname names {};
    if (uname(&names) == 0) {
        d.platform = names.sysname;
        d.machine = names.machine;
    } else {
        // machine stays empty here.
        d.platform = "Linux";
        d.error = std::string("uname: ") + std::strerror(errno);
    }
    d.processor = processor_text();

    // The account of the effective user; the environment only when the passwd database has none.
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // A missing entry returns 0 with found null, and too small a buffer returns an error; both
    // fall through to the environment.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found) {
        d.username = found->pw_name;
    } else if (const char* user = std::getenv("LOGNAME"); user && *user) {
        d.username = user;
    } else if (const char* user2 = std::getenv("USER"); user2 && *user2) {
        d.username = user2;
    } else if (d.error.empty()) {
        d.error = "The login name of the user is unknown";
    }
    return d;
}

}  // namespace wrenfold::platform
