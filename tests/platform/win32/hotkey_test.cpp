// The low-level keyboard hook and the pointer query, for real, under Wine.
#include "platform/hotkey.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/session.h"
#include "platform/win32/win32_hotkey.h"
#include "win32_test.h"

using namespace wrenfold::platform;

namespace {

void send_key(WORD vk, bool down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    SendInput(1, &input, sizeof(INPUT));
}

// SendInput from a thread other than the hook's, as a real keyboard would arrive.
void send_from_other_thread(const std::vector<std::pair<WORD, bool>>& keys) {
    std::thread sender([&] {
        for (const auto& [vk, down] : keys) send_key(vk, down);
    });
    sender.join();
}

template <typename Predicate>
bool wait_for(Predicate done, int timeout_ms = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Waits until the hook has seen a marker key (F24), so everything sent before it has arrived.
struct Marker {
    std::mutex mutex;
    std::vector<RawKeyEvent> events;
    std::atomic<int> markers{0};
    void observe(const RawKeyEvent& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
        if (event.virtual_key == VK_F24 && !event.pressed) ++markers;
    }
    bool settle(int expected) {
        send_from_other_thread({{VK_F24, true}, {VK_F24, false}});
        return wait_for([&] { return markers.load() >= expected; });
    }
};

}  // namespace

WIN32_TEST(session_is_windows) { CHECK(detect_display_session() == DisplaySession::WINDOWS); }

WIN32_TEST(hook_sees_injected_f9_once_and_fires_once) {
    Marker marker;
    std::atomic<int> activations{0};
    std::atomic<DWORD> activation_thread{0};
    std::string error;
    HotkeyChord f9;
    f9.virtual_key = VK_F9;
    auto listener = make_win32_keyboard_listener(
        f9,
        [&] {
            activation_thread = GetCurrentThreadId();
            ++activations;
        },
        [&](const RawKeyEvent& e) { marker.observe(e); }, error);
    CHECK(listener != nullptr);
    if (!listener) return;
    CHECK(listener->start(error));

    send_from_other_thread({{VK_F9, true}, {VK_F9, false}});
    CHECK(marker.settle(1));
    CHECK(wait_for([&] { return activations.load() == 1; }));
    CHECK(activation_thread.load() != GetCurrentThreadId());
    {
        std::lock_guard lock(marker.mutex);
        int f9_downs = 0;
        bool all_injected = true;
        for (const auto& e : marker.events) {
            if (e.virtual_key == VK_F9 && e.pressed) ++f9_downs;
            all_injected = all_injected && e.injected;
        }
        CHECK_EQ(f9_downs, 1);
        CHECK(all_injected);
    }
    CHECK(listener->stop(error));

    // After stop no activation comes any more.
    send_from_other_thread({{VK_F9, true}, {VK_F9, false}});
    Sleep(100);  // nothing to poll for: the absence of a call is the point
    CHECK_EQ(activations.load(), 1);
}

WIN32_TEST(chord_fires_once_per_press_not_on_repeat) {
    Marker marker;
    std::atomic<int> activations{0};
    std::string error;
    auto facility = create_hotkey_facility();
    CHECK(facility->unavailable_reason().empty());
    HotkeyChord chord;
    std::string parse_error;
    const auto parsed = parse_chord_text("<ctrl>+<shift>+r", parse_error);
    CHECK(parsed.has_value());
    if (!parsed) return;
    auto listener = make_win32_keyboard_listener(
        *parsed, [&] { ++activations; }, [&](const RawKeyEvent& e) { marker.observe(e); }, error);
    CHECK(listener && listener->start(error));
    if (!listener) return;

    // Right Ctrl counts like the left one; R held (auto-repeat) fires once.
    send_from_other_thread(
        {{VK_RCONTROL, true}, {VK_LSHIFT, true}, {'R', true}, {'R', true}, {'R', true}});
    CHECK(marker.settle(1));
    CHECK(wait_for([&] { return activations.load() == 1; }));
    // Release R and press it again while the modifiers stay down: the next activation.
    send_from_other_thread(
        {{'R', false}, {'R', true}, {'R', false}, {VK_LSHIFT, false}, {VK_RCONTROL, false}});
    CHECK(marker.settle(2));
    CHECK(wait_for([&] { return activations.load() == 2; }));
    // Without Shift the chord is not complete.
    send_from_other_thread({{VK_LCONTROL, true}, {'R', true}, {'R', false}, {VK_LCONTROL, false}});
    CHECK(marker.settle(3));
    CHECK_EQ(activations.load(), 2);
    CHECK(listener->stop(error));
}

WIN32_TEST(facility_refuses_unreadable_chords) {
    auto facility = create_hotkey_facility();
    std::string error;
    CHECK(facility->build_listener(
              "<ctrl>+", [] {}, error) == nullptr);
    CHECK(!error.empty());
    error.clear();
    CHECK(facility->build_listener(
              "<ctrl>+space", [] {}, error) == nullptr);
    CHECK(!error.empty());
}

WIN32_TEST(pointer_position_reads_back_set_cursor_pos) {
    auto facility = create_hotkey_facility();
    CHECK(SetCursorPos(123, 45));
    const auto position = facility->pointer_position();
    CHECK(position.has_value());
    if (position) {
        CHECK_EQ(position->x, 123);
        CHECK_EQ(position->y, 45);
    }
}
