// Child processes of a program test: each in a process group of its own, its output in a file,
// ended with everything it started when the test is done with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/wait.h"

namespace wrenfold::testing {

using namespace std::chrono_literals;

struct ProcessOptions {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;  // set on top of this process's
    std::string output_path;    // standard output and error appended here; empty: /dev/null
    std::string error_path;     // standard error apart from the output, when not empty
    bool close_stdout = false;  // start it with file descriptor 1 closed
};

class Process {
public:
    explicit Process(ProcessOptions options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status (128 + signal number when a signal ended it), or none after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // SIGTERM to its group, then SIGKILL after a grace period; answers the exit status.
    int stop(std::chrono::milliseconds grace = 3s);
    const std::string& output_path() const { return output_path_; }
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string output_path_;
};

struct CommandResult {
    int status = -1;     // as Process::wait; -1: did not finish in time (then killed)
    std::string output;  // standard output only
};

// Runs a short command to its end (killed after `limit`).
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = 20s);

std::string read_file(const std::string& path);
std::string env_or(const char* name, const std::string& fallback = {});
// A fresh folder below the test's scratch folder (test-env's WRENFOLD_TEST_SCRATCH).
std::string scratch_folder(const std::string& name);

}  // namespace wrenfold::testing
