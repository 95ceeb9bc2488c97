#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/process.h"

namespace {

std::string target_of(int fd) {
    char buffer[256];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    return length < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(length));
}

// Runs `body` in a child process (the streams it changes are the process's own) and answers
// the child's exit status; 100 and up means the child crashed or could not report.
int in_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(StandardStreams, MissingStandardOutputSendsBothStreamsToTheNullDevice) {
    // A pipe as stderr shows that stderr, though open, follows stdout to the null device.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int status = in_child([&] {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(STDOUT_FILENO);
        if (!wrenfold::platform::send_missing_standard_output_to_null()) return 1;
        if (target_of(STDOUT_FILENO) != "/dev/null") return 2;
        if (target_of(STDERR_FILENO) != "/dev/null") return 3;
        // Writes through the C streams are accepted.
        if (std::fprintf(stderr, "dropped\n") < 0 || std::fflush(stderr) != 0) return 4;
        if (std::printf("dropped\n") < 0 || std::fflush(stdout) != 0) return 5;
        return 0;
    });
    ::close(pipe_fds[1]);
    char leaked[16];
    EXPECT_EQ(::read(pipe_fds[0], leaked, sizeof leaked), 0) << "stderr still reached the pipe";
    ::close(pipe_fds[0]);
    EXPECT_EQ(status, 0);
}

TEST(StandardStreams, PresentStandardOutputIsLeftAlone) {
    const int status = in_child([] {
        const std::string out = target_of(STDOUT_FILENO);
        const std::string err = target_of(STDERR_FILENO);
        if (wrenfold::platform::send_missing_standard_output_to_null()) return 1;
        return target_of(STDOUT_FILENO) == out && target_of(STDERR_FILENO) == err ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
