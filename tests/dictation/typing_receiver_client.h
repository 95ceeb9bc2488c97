// Runs typing_receiver (a Qt text field in a process of its own) and talks to it over pipes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace testing_receiver {

// Owns one receiver process and the two pipes to it. Each query sends one command line on _in and
// reads its one answer line from _out.
class TypingReceiver {
public:
    // `keys_only`: the bare key collector instead of a QPlainTextEdit (see typing_receiver.cpp).
    explicit TypingReceiver(const std::string& program, bool keys_only = false) {
        signal(SIGPIPE, SIG_IGN);  // a receiver that died must fail the test, not end it
        int to_child[2];
        int from_child[2];
        // On a pipe failure _pid, _in and _out stay -1, so every later send fails and the
        // destructor has nothing to wait for.
        if (pipe(to_child) != 0) return;
        if (pipe(from_child) != 0) {
            close(to_child[0]);
            close(to_child[1]);
            return;
        }
        _pid = fork();
        // In the child, the pipe ends become standard input and output. All four original
        // descriptors are then closed, so only those two refer to the pipes.
        if (_pid == 0) {
            dup2(to_child[0], STDIN_FILENO);
            dup2(from_child[1], STDOUT_FILENO);
            close(to_child[0]);
            close(to_child[1]);
            close(from_child[0]);
            close(from_child[1]);
            if (keys_only) {
                execl(program.c_str(), program.c_str(), "--keys", static_cast<char*>(nullptr));
            } else {
                execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            }
            // Reached only when execl fails. _exit ends at once without running this process's
            // exit handlers or flushing stdio buffers copied from the test, and 127 is the status
            // shells use for a program that could not be run.
            _exit(127);
        }
        // The parent closes the child's ends. Keeping from_child[1] open would stop read in
        // read_line from ever seeing end of file after the receiver exits.
        close(to_child[0]);
        close(from_child[1]);
        _in = to_child[1];
        _out = from_child[0];
    }

    // Sends quit, then polls waitpid every 10 ms for up to 3 s. A receiver still running after
    // that is killed and reaped so that no zombie remains.
    ~TypingReceiver() {
        if (_pid > 0) {
            send("quit");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            int status = 0;
            while (waitpid(_pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(_pid, SIGKILL);
                    waitpid(_pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (_in >= 0) close(_in);
        if (_out >= 0) close(_out);
    }

    TypingReceiver(const TypingReceiver&) = delete;
    TypingReceiver& operator=(const TypingReceiver&) = delete;

    // True once the field has the keyboard focus.
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // The receiver's first line is "ready" once its field has focus. Any other line, end of
        // file or the timeout gives false.
        return read_line(timeout) == "ready";
    }

    // The text the field holds now; nothing when the receiver does not answer.
    std::optional<std::string> text() { return ask_hex("text"); }
    std::optional<std::string> clipboard() { return ask_hex("clipboard"); }
    bool set_clipboard(const std::string& text) {
        // The text travels as hex so that a newline inside it cannot split the command. For
        // example "é" (UTF-8 c3 a9) goes out as "set-clipboard c3a9".
        return send("set-clipboard " + to_hex(text)) && read_line(std::chrono::seconds(10)) == "ok";
    }

    // Polls until the field holds `expected` or `timeout` passes; answers what it holds last.
    std::string wait_for_text(const std::string& expected,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string last;
        while (true) {
            // A failed query keeps the previous text instead of clearing it. Each query can itself
            // wait up to 10 s, so the whole call may run past timeout by that much.
            last = text().value_or(last);
            if (last == expected || std::chrono::steady_clock::now() > deadline) return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    // Writes two lowercase digits per byte, high nibble first: byte 0xc3 gives "c3".
    static std::string to_hex(const std::string& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (const unsigned char b : bytes) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        return hex;
    }

    static std::string from_hex(const std::string& hex) {
        // Reads only digits and lowercase a-f, the form QByteArray::toHex writes. A trailing odd
        // digit is ignored.
        const auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
        return bytes;
    }

    bool send(const std::string& line) {
        if (_in < 0) return false;
        const std::string data = line + "\n";
        // A short write counts as failure. With SIGPIPE ignored, a dead receiver shows up here as
        // a failed write.
        return write(_in, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }

    std::optional<std::string> ask_hex(const std::string& command) {
        if (!send(command)) return std::nullopt;
        auto line = read_line(std::chrono::seconds(10));
        if (!line) return std::nullopt;
        return from_hex(*line);
    }

    // Returns the first complete line in _buffer, reading more from _out until one arrives.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (const auto end = _buffer.find('\n'); end != std::string::npos) {
                std::string line = _buffer.substr(0, end);
                _buffer.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (_out < 0 || left.count() <= 0) return std::nullopt;
            pollfd fd{_out, POLLIN, 0};
            // A timeout or interrupted poll loops back; there the remaining time is recomputed,
            // and an expired deadline returns nothing.
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = read(_out, chunk, sizeof chunk);
            // End of file means the receiver closed its output or exited.
            if (n <= 0) return std::nullopt;
            _buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
    // Holds bytes read but not yet returned. It persists across calls because one read can bring
    // in part of the next answer.
    std::string _buffer;
};

}  // namespace testing_receiver
