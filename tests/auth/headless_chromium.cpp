/*
 * Launches the browser program as a child process on one address, with a throwaway profile
 * directory, and collects its standard output through a pipe until the pipe closes or a wall-clock
 * deadline passes. Afterwards it reaps the child, kills its whole process group, reads back the
 * standard error log and deletes the profile. The two helpers pick the directory and the program
 * from environment variables. The result tells apart a program that could not be run (exit 127), a
 * run that timed out, and its exit status.
 */
#include "headless_chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace wrenfold::testing {
namespace {

// Makes a unique directory under WRENFOLD_TEST_SCRATCH if that is set, else under the system temp
// directory; an empty path means failure.
std::filesystem::path fresh_profile_dir() {
    const char* scratch = std::getenv("WRENFOLD_TEST_SCRATCH");
    std::string pattern =
        (scratch ? std::string(scratch) : std::filesystem::temp_directory_path().string()) +
        "/chromium-profile.XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable buffer, which data()
    // of a non-const string is.
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

std::string browser_program() {
    const char* chosen = std::getenv("WRENFOLD_CHROMIUM");
    // An unset or empty variable falls back to "chromium", which execvp looks up on PATH.
    return chosen && *chosen ? chosen : "chromium";
}

}  // namespace

BrowserRun dump_dom(const std::string& url, const BrowserOptions& options) {
    BrowserRun run;
    const std::filesystem::path profile = fresh_profile_dir();
    // Without a profile directory the run is returned with started still false.
    if (profile.empty()) return run;
    const std::string log_path = (profile / "stderr.log").string();

    std::vector<std::string> args = {
        browser_program(),
        "--headless",
        "--no-sandbox",  // tests run as root, where the sandbox cannot start
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        "--no-first-run",
        "--no-default-browser-check",
        "--no-proxy-server",
        // Nothing but loopback resolves: a redirect off the machine fails instead of leaving it.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
        "--user-data-dir=" + (profile / "profile").string(),
        "--virtual-time-budget=" + std::to_string(options.virtual_time_budget_ms),
        "--dump-dom",
        url,
    };
    int out[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the browser; the dup2 copy on standard
    // output does not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) return run;

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();  // its own process group, so a kill reaches every helper process it starts
        ::dup2(out[1], STDOUT_FILENO);
        // If the log cannot be opened, the child keeps the parent's standard error.
        const int err = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        const int null_in = ::open("/dev/null", O_RDONLY);
        if (null_in >= 0) ::dup2(null_in, STDIN_FILENO);
        std::vector<char*> argv;
        // argv points into args, which the child's copy of memory keeps alive until exec replaces
        // it.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end, so read sees end of file once the browser side closes
    // it; a failed fork returns with started false.
    if (pid < 0) {
        ::close(out[0]);
        return run;
    }

    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    char buffer[8192];
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time is recomputed on each pass, so the total wait never passes the limit:
        // after 59.5 s of a 60 s limit, poll gets 500 ms.
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Zero means the deadline was reached; any other poll error ends the loop without counting
        // as a time-out.
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes is end of file: every holder of the write end has closed it.
        if (n <= 0) break;
        run.dom.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // The negative pid signals the group made by setsid; killing before waitpid keeps that wait
    // from blocking on a browser that hangs.
    if (timed_out) ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::kill(-pid, SIGKILL);  // helpers that outlived the main process
    // A browser that itself exits with 127 also reads as not started; one ended by a signal counts
    // as started, with exit status -1.
    run.started = !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
    run.finished = !timed_out;
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

    // A missing log file leaves the log empty.
    std::ifstream log(log_path);
    std::ostringstream text;
    text << log.rdbuf();
    run.log = text.str();
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing.
    std::filesystem::remove_all(profile, ignored);
    return run;
}

}  // namespace wrenfold::testing
