// The Winsock shim under Wine: a real loopback connection, the exclusive bind, time-outs and
// a close that ends a wait in progress.
#include "platform/sockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>
#include <thread>

#include "win32_test.h"

using namespace std::chrono_literals;
using namespace wrenfold::platform;

namespace {

// A plain blocking client; on a refused connection the socket is closed before answering
// INVALID_SOCKET, so no handle is left open.
SOCKET connect_to(std::uint16_t port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Reads until the peer's orderly close (recv answers 0) or an error (negative), so it returns
// everything sent before the shutdown.
std::string read_all(SOCKET s) {
    std::string out;
    char buffer[1024];
    for (;;) {
        const int n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

WIN32_TEST(sockets_round_trip_on_loopback) {
    SocketError error;
    // Port 0 lets the system pick a free port; port() reports the one actually bound, hence the
    // check that it is not 0.
    auto listener = listen_tcp("127.0.0.1", 0, error);
    CHECK(listener != nullptr);
    if (!listener) return;
    const std::uint16_t port = listener->port();
    CHECK(port != 0);
    CHECK(!is_tcp_port_free("127.0.0.1", port));

    SOCKET client = connect_to(port);
    CHECK(client != INVALID_SOCKET);
    AcceptResult accepted = listener->accept(5000ms);
    CHECK(accepted.status == AcceptStatus::ACCEPTED);
    if (!accepted.connection) return;

    ::send(client, "ping", 4, 0);
    char buffer[16] = {};
    const IoResult got = accepted.connection->receive(buffer, sizeof buffer, 5000ms);
    CHECK(got.status == IoStatus::OK);
    CHECK_EQ(std::string(buffer, got.bytes), std::string("ping"));
    // Nothing more comes: the wait ends with a time-out, not a hang.
    CHECK(accepted.connection->receive(buffer, sizeof buffer, 50ms).status == IoStatus::TIMED_OUT);

    CHECK(accepted.connection->send_all("pong", 5000ms));
    // The shutdown is what ends the stream for read_all; without it the client's recv loop would
    // wait for more data.
    accepted.connection->shutdown_and_close();
    CHECK_EQ(read_all(client), std::string("pong"));
    ::closesocket(client);

    listener->close();
    // Once the listener is closed, the port can be bound again.
    CHECK(is_tcp_port_free("127.0.0.1", port));
}

WIN32_TEST(sockets_bind_is_exclusive) {
    SocketError error;
    auto listener = listen_tcp("localhost", 0, error);
    CHECK(listener != nullptr);
    if (!listener) return;
    // Another socket asking for address reuse must not get the same port.
    SOCKET intruder = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const BOOL on = TRUE;
    ::setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(listener->port());
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(::bind(intruder, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0);
    ::closesocket(intruder);

    SocketError second_error;
    // The shim's own listen on the taken port fails too, and flags the cause as address_in_use.
    CHECK(listen_tcp("127.0.0.1", listener->port(), second_error) == nullptr);
    CHECK(second_error.address_in_use);
}

WIN32_TEST(sockets_close_ends_a_waiting_accept) {
    SocketError error;
    auto listener = listen_tcp("127.0.0.1", 0, error);
    CHECK(listener != nullptr);
    if (!listener) return;
    // With no client connecting, a short accept ends in a time-out.
    CHECK(listener->accept(20ms).status == AcceptStatus::TIMED_OUT);
    AcceptStatus seen = AcceptStatus::ACCEPTED;
    std::thread waiter([&] { seen = listener->accept(60000ms).status; });
    std::this_thread::sleep_for(50ms);  // let the wait begin; the result does not depend on it
    // Closed from this thread while the waiter is inside accept; if close did not wake it, join
    // would block for up to the full 60 seconds.
    listener->close();
    waiter.join();
    CHECK(seen == AcceptStatus::CLOSED);
    // After close, every further accept answers CLOSED at once instead of waiting.
    CHECK(listener->accept(10ms).status == AcceptStatus::CLOSED);
}

WIN32_TEST(sockets_send_to_a_gone_peer_fails_quietly) {
    SocketError error;
    auto listener = listen_tcp("127.0.0.1", 0, error);
    if (!listener) {
        CHECK(false);
        return;
    }
    SOCKET client = connect_to(listener->port());
    AcceptResult accepted = listener->accept(5000ms);
    CHECK(accepted.status == AcceptStatus::ACCEPTED);
    if (!accepted.connection) return;
    linger hard{1, 0};  // reset instead of an orderly close
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    ::closesocket(client);
    // One MiB per call is more than the socket buffers absorb, so a send meets the reset within a
    // few calls; the loop stops at the first failure and tries at most eight times.
    const std::string big(1 << 20, 'x');
    bool sent = true;
    for (int i = 0; i < 8 && sent; ++i) sent = accepted.connection->send_all(big, 2000ms);
    // The failure comes back as false from send_all, with the process still running.
    CHECK(!sent);
}

WIN32_TEST(sockets_serving_thread_carries_its_name) {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time, since GetThreadDescription is not present on every system.
    const FARPROC found =
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
    if (found == nullptr) return;  // a system without thread names: nothing to check
    const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(found));
    std::wstring seen;
    std::thread named([&] {
        // Named and read back on the same thread; GetCurrentThread's pseudo-handle always refers
        // to the calling thread.
        name_current_thread("OAuthServer-localhost:8088");
        PWSTR description = nullptr;
        if (SUCCEEDED(get(::GetCurrentThread(), &description)) && description != nullptr) {
            seen = description;
            ::LocalFree(description);
        }
    });
    named.join();
    CHECK(seen == L"OAuthServer-localhost:8088");
}
