// The socket shim over real loopback sockets: time-outs, a close that ends a waiting accept,
// and writes to a peer that has gone (which must not raise SIGPIPE).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "platform/sockets.h"
#include "support/wait.h"

namespace wrenfold::platform {
namespace {

using namespace std::chrono_literals;
using wrenfold::testing::poll_until;

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether thread `tid` of this process sleeps in poll() or ppoll(): the kernel names the call a
// blocked thread is in (and says "running" for one that is not).
bool sleeps_in_poll(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long call = -1;
    if (!(file >> call)) return false;
#ifdef SYS_poll
    if (call == SYS_poll) return true;
#endif
    return call == SYS_ppoll;
}

TEST(Sockets, RoundTripWithTimeOutsAndAFreedPort) {
    SocketError error;
    auto listener = listen_tcp("localhost", 0, error);
    ASSERT_TRUE(listener) << error.text;
    const std::uint16_t port = listener->port();
    EXPECT_FALSE(is_tcp_port_free("127.0.0.1", port));
    SocketError second;
    EXPECT_FALSE(listen_tcp("127.0.0.1", port, second));
    EXPECT_TRUE(second.address_in_use) << second.text;

    EXPECT_EQ(listener->accept(10ms).status, AcceptStatus::TIMED_OUT);
    const int client = connect_to(port);
    ASSERT_GE(client, 0);
    AcceptResult accepted = listener->accept(10s);
    ASSERT_EQ(accepted.status, AcceptStatus::ACCEPTED);
    EXPECT_TRUE(accepted.connection->peer_address().starts_with("127.0.0.1:"));

    char buffer[16];
    EXPECT_EQ(accepted.connection->receive(buffer, sizeof buffer, 10ms).status,
              IoStatus::TIMED_OUT);
    ASSERT_EQ(::send(client, "ping", 4, 0), 4);
    const IoResult got = accepted.connection->receive(buffer, sizeof buffer, 10s);
    ASSERT_EQ(got.status, IoStatus::OK);
    EXPECT_EQ(std::string(buffer, got.bytes), "ping");
    EXPECT_TRUE(accepted.connection->send_all("pong", 10s));
    accepted.connection->shutdown_and_close();
    EXPECT_FALSE(accepted.connection->send_all("late", 10s));

    std::string reply;
    for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
    EXPECT_EQ(reply, "pong");
    ::close(client);

    listener->close();
    EXPECT_EQ(listener->accept(10ms).status, AcceptStatus::CLOSED);
    EXPECT_TRUE(is_tcp_port_free("127.0.0.1", port));
    EXPECT_FALSE(is_tcp_port_free("no-such-host.invalid", port));
}

TEST(Sockets, CloseEndsAWaitingAccept) {
    SocketError error;
    auto listener = listen_tcp("127.0.0.1", 0, error);
    ASSERT_TRUE(listener);
    const std::uint16_t port = listener->port();
    std::atomic<pid_t> waiter_tid = 0;
    std::atomic<bool> ended = false;
    AcceptStatus seen = AcceptStatus::ACCEPTED;
    std::thread waiter([&] {
        waiter_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        seen = listener->accept(600s).status;
        ended = true;
    });
    // Closed only once the waiter sleeps in the wait itself, so that the close has to wake it.
    const bool blocked =
        poll_until([&] { return waiter_tid != 0 && sleeps_in_poll(waiter_tid); }, 10s, 1ms);
    std::thread closer([&] { listener->close(); });  // waits for the waiter to leave
    const bool woken = poll_until([&] { return ended.load(); }, 10s);
    int client = -1;
    if (!woken) client = connect_to(port);  // ends the wait the close did not, so both can join
    waiter.join();
    closer.join();
    if (client >= 0) ::close(client);
    EXPECT_TRUE(blocked) << "the waiter was never seen sleeping in poll()";
    EXPECT_TRUE(woken) << "close() did not wake the waiting accept";
    EXPECT_EQ(seen, AcceptStatus::CLOSED);
}

TEST(Sockets, WritingToAGonePeerFailsWithoutSigpipe) {
    ::signal(SIGPIPE, SIG_DFL);  // as a program starts, whatever the test runner inherited
    SocketError error;
    auto listener = listen_tcp("127.0.0.1", 0, error);
    ASSERT_TRUE(listener);
    const int client = connect_to(listener->port());
    AcceptResult accepted = listener->accept(10s);
    ASSERT_EQ(accepted.status, AcceptStatus::ACCEPTED);
    linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client);
    // The first write may still be taken; the next ones meet the reset (EPIPE), which would end
    // this process if the shim let SIGPIPE through.
    const std::string block(64 * 1024, 'x');
    int failed = 0;
    for (int i = 0; i < 16; ++i) failed += accepted.connection->send_all(block, 5s) ? 0 : 1;
    EXPECT_GE(failed, 15);
}

}  // namespace
}  // namespace wrenfold::platform
