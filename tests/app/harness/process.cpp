/*
 * Runs helper programs as child processes and collects their results. Process forks and execs a
 * program in a process group of its own, with stdin from /dev/null and stdout and stderr sent to
 * files. It then reaps the child lazily: running() polls waitpid and keeps the first status, wait
 * builds on that, and stop signals the whole group. run_command wraps this for short commands
 * whose output is wanted as a string. The file helpers read whole files and hand out per-test
 * scratch folders.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The parent's environment, which every child inherits unless overridden.
extern char** environ;

namespace wrenfold::testing {
namespace {

// Folds a wait status into one shell-style number: the exit code for a normal exit, 128 plus the
// signal number for a kill, e.g. 143 for SIGTERM (15), and -1 for anything else.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// Everything the child needs is prepared before fork: only async-signal-safe calls after it.
struct ExecPlan {
    std::vector<std::string> env_strings;
    std::vector<char*> argv;
    std::vector<char*> envp;

    // Keeps each inherited variable whose name is not overridden, then appends the overrides, so
    // PATH=/x in `env` replaces the inherited PATH. The argv pointers point into `args`, which
    // must outlive the plan. envp is filled only after env_strings has stopped growing, so its
    // pointers stay valid.
    ExecPlan(const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& [key, value] : env) replaced = replaced || key == name;
            if (!replaced) env_strings.push_back(entry);
        }
        for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (std::string& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

}  // namespace

Process::Process(ProcessOptions options) : output_path_(std::move(options.output_path)) {
    if (options.argv.empty()) throw std::invalid_argument("no program");
    ExecPlan plan(options.argv, options.env);
    // Without an output path the output is discarded.
    const std::string out = output_path_.empty() ? "/dev/null" : output_path_;
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Without an error path, stderr shares the output file through a duplicate descriptor, so both
    // streams land in one log.
    const int err_fd =
        options.error_path.empty()
            ? ::fcntl(out_fd, F_DUPFD_CLOEXEC, 0)
            : ::open(options.error_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out_fd < 0 || in_fd < 0 || err_fd < 0) throw std::runtime_error("cannot open " + out);
    pid_ = ::fork();
    // The child moves into its own process group first, so a kill of -pid reaches it and anything
    // it starts; if exec fails it exits with 127.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(in_fd, STDIN_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        // With close_stdout the program starts with no stdout at all, not a redirected one.
        if (options.close_stdout) {
            ::close(STDOUT_FILENO);
        } else {
            ::dup2(out_fd, STDOUT_FILENO);
        }
        ::execvpe(plan.argv[0], plan.argv.data(), plan.envp.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ::close(in_fd);
    ::close(err_fd);
    // The parent closes its copies of the descriptors before a failed fork throws.
    if (pid_ < 0) throw std::runtime_error("fork failed");
    ::setpgid(pid_, pid_);  // also from here: no race with a kill of the group right after
}

Process::~Process() {
    if (pid_ > 0) stop(1s);
}

// Once the child is reaped, the status is cached and waitpid is not called again; with WNOHANG,
// waitpid returns 0 while the child still runs.
bool Process::running() {
    if (status_) return false;
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) status_ = decode_status(raw);
    return !status_;
}

// Returns nullopt when the child is still running after `limit`.
std::optional<int> Process::wait(std::chrono::milliseconds limit) {
    poll_until([&] { return !running(); }, limit);
    return status_;
}

// Sends SIGTERM to the group, then SIGKILL if the child outlives the grace, waiting up to 10 s
// more. Returns -1 when the child was never reaped.
int Process::stop(std::chrono::milliseconds grace) {
    if (running()) {
        ::kill(-pid_, SIGTERM);
        if (!wait(grace)) {
            ::kill(-pid_, SIGKILL);
            wait(10s);
        }
    }
    ::kill(-pid_, SIGKILL);  // whatever it started and left behind
    return status_.value_or(-1);
}

// Reads the whole file again on each call, so it shows what the child has written so far.
std::string Process::output() const { return output_path_.empty() ? "" : read_file(output_path_); }

// Each call writes to a fresh numbered file and discards stderr. A command still running at
// `limit` reports -1 and is stopped. The inner scope ends the Process before its output is read
// and the file removed.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    static int counter = 0;
    const std::string path = scratch_folder("commands") + "/out-" + std::to_string(++counter);
    CommandResult result;
    {
        ProcessOptions options;
        options.argv = argv;
        options.output_path = path;
        options.error_path = "/dev/null";
        Process process(std::move(options));
        result.status = process.wait(limit).value_or(-1);
        if (result.status == -1) process.stop(100ms);
    }
    result.output = read_file(path);
    std::filesystem::remove(path);
    return result;
}

// Reads the file as raw bytes; a missing file gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

// The base is WRENFOLD_TEST_SCRATCH or the system temporary folder; with /tmp as base, "receiver"
// gives /tmp/receiver. The folder is created if missing and kept afterwards.
std::string scratch_folder(const std::string& name) {
    const std::string base =
        env_or("WRENFOLD_TEST_SCRATCH", std::filesystem::temp_directory_path());
    const std::string dir = base + "/" + name;
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace wrenfold::testing
