// SendInput typing, for real, into a focused EDIT control under Wine.
#include "platform/typing.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/hotkey.h"
#include "platform/win32/win32_hotkey.h"
#include "platform/win32/win32_typing.h"
#include "win32_test.h"

using namespace wrenfold::platform;

namespace {

// A record matches only when wVk is zero, the UTF-16 unit is in wScan, and the flags are exactly
// KEYEVENTF_UNICODE, plus KEYEVENTF_KEYUP for a release. Time and dwExtraInfo must also be zero,
// so any extra flag or field fails the match.
bool is_unicode_record(const INPUT& input, WORD unit, bool release) {
    return input.type == INPUT_KEYBOARD && input.ki.wVk == 0 && input.ki.wScan == unit &&
           input.ki.dwFlags == (KEYEVENTF_UNICODE | (release ? KEYEVENTF_KEYUP : 0)) &&
           input.ki.time == 0 && input.ki.dwExtraInfo == 0;
}

// The scan code must equal what MapVirtualKeyW reports for the key under the current layout. The
// flags must be exactly 0 for a press or KEYEVENTF_KEYUP for a release, so a Unicode or extended
// flag fails; time and extra info are not compared.
bool is_virtual_key_record(const INPUT& input, WORD virtual_key, bool release) {
    return input.type == INPUT_KEYBOARD && input.ki.wVk == virtual_key &&
           input.ki.wScan == MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC) &&
           input.ki.dwFlags == (release ? KEYEVENTF_KEYUP : 0u);
}

// A press call and a release call with one virtual-key record each.
bool goes_as_virtual_key(char32_t c, WORD virtual_key) {
    // An empty result, as for an invalid code point, fails the size test before any element is
    // indexed.
    const auto calls = win32_key_inputs_for(c);
    return calls.size() == 2 && calls[0].size() == 1 && calls[1].size() == 1 &&
           is_virtual_key_record(calls[0][0], virtual_key, false) &&
           is_virtual_key_record(calls[1][0], virtual_key, true);
}

bool goes_as_unicode(char32_t c) {
    const auto calls = win32_key_inputs_for(c);
    // Only meaningful for code points below 0x10000: the cast keeps the low 16 bits, so characters
    // beyond the BMP are checked separately with their two surrogates.
    const auto unit = static_cast<WORD>(c);
    return calls.size() == 2 && calls[0].size() == 1 && calls[1].size() == 1 &&
           is_unicode_record(calls[0][0], unit, false) &&
           is_unicode_record(calls[1][0], unit, true);
}

// Drains, without blocking, everything queued for this thread's windows. This lets focus changes
// and the WM_CHAR messages produced by injected keys reach the EDIT control.
void pump_messages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Allocates the reported length plus one for the terminator GetWindowTextW writes, then shrinks to
// the count it says it copied. For "ab" the buffer is 3 and the result has size 2, with no
// trailing NUL.
std::wstring window_text(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

}  // namespace

// Expects a US keyboard layout: the virtual-key cases assume it, and MapVirtualKeyW is asked about
// the layout in effect.
WIN32_TEST(typing_records_follow_the_layout) {
    // The US layout makes these with one key and no modifier.
    CHECK(goes_as_virtual_key(U'a', 'A'));
    CHECK(goes_as_virtual_key(U'5', '5'));
    CHECK(goes_as_virtual_key(U' ', VK_SPACE));
    // Line breaks and tabs are keys, whatever the layout says.
    CHECK(goes_as_virtual_key(U'\n', VK_RETURN));
    CHECK(goes_as_virtual_key(U'\r', VK_RETURN));
    CHECK(goes_as_virtual_key(U'\t', VK_TAB));
    // Shifted or absent from the layout: Unicode events.
    CHECK(goes_as_unicode(U'A'));
    CHECK(goes_as_unicode(U'é'));
    CHECK(goes_as_unicode(U'€'));
    CHECK(goes_as_unicode(U'日'));
    // Beyond the BMP: both surrogates in one call for the press and one for the release.
    const auto emoji = win32_key_inputs_for(U'😀');
    CHECK(emoji.size() == 2 && emoji[0].size() == 2 && emoji[1].size() == 2);
    // CHECK does not stop the case, so indexing is guarded by the same size test.
    if (emoji.size() == 2 && emoji[0].size() == 2 && emoji[1].size() == 2) {
        CHECK(is_unicode_record(emoji[0][0], 0xD83D, false));
        CHECK(is_unicode_record(emoji[0][1], 0xDE00, false));
        CHECK(is_unicode_record(emoji[1][0], 0xD83D, true));
        CHECK(is_unicode_record(emoji[1][1], 0xDE00, true));
    }
    // A lone surrogate and a value past U+10FFFF both produce no calls at all.
    CHECK(win32_key_inputs_for(0xD800).empty());
    CHECK(win32_key_inputs_for(0x110000).empty());
}

WIN32_TEST(typing_reaches_a_focused_edit_control) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    // The STATIC top-level window only serves as a visible parent for the EDIT child.
    HWND window = CreateWindowExW(0, L"STATIC", L"typing", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50,
                                  400, 200, nullptr, nullptr, instance, nullptr);
    HWND edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 10, 10,
                                360, 30, window, nullptr, instance, nullptr);
    CHECK(window != nullptr && edit != nullptr);
    if (!window || !edit) return;
    // SendInput reaches whichever window has keyboard focus, so foreground and focus are set, and
    // their messages handled, before any typing.
    SetForegroundWindow(window);
    SetFocus(edit);
    pump_messages();

    auto facility = create_keyboard_facility();
    CHECK(facility->unavailable_reason().empty());
    std::string error;
    auto controller = facility->make_controller(error);
    CHECK(controller != nullptr);
    // The text mixes a plain layout key, spaces, BMP characters sent as Unicode, and a character
    // that needs a surrogate pair.
    if (controller) CHECK(controller->type(U"h é € 😀 日", error));

    // The emoji occupies two wchar_t units in the control's text, so this compares the surrogate
    // pair as it was delivered.
    const std::wstring expected = L"h \u00e9 \u20ac \U0001F600 \u65e5";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Injected input is handled asynchronously: poll for up to 5 seconds, pumping messages every 5
    // ms so the WM_CHAR messages are processed.
    while (window_text(edit) != expected && std::chrono::steady_clock::now() < deadline) {
        pump_messages();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CHECK(window_text(edit) == expected);
    // Destroying the parent also destroys its EDIT child.
    DestroyWindow(window);
}

WIN32_TEST(own_typing_never_fires_the_hotkey) {
    std::atomic<int> activations{0};
    std::atomic<int> markers{0};  // F24 releases the hook has seen
    std::string error;
    HotkeyChord r;
    r.character = U'r';
    // The first callback counts chord activations. The second sees every raw key event the hook
    // handles and counts only F24 releases.
    auto listener = make_win32_keyboard_listener(
        r, [&] { ++activations; },
        [&](const RawKeyEvent& e) {
            if (e.virtual_key == VK_F24 && !e.pressed) ++markers;
        },
        error);
    CHECK(listener != nullptr && listener->start(error));
    if (!listener) return;
    const auto send = [](WORD vk) {
        // From a thread other than the hook's, as a real keyboard would arrive.
        std::thread([vk] {
            // Zero-initialised so scan code, time and extra info stay 0; only the second record
            // gets KEYEVENTF_KEYUP.
            INPUT input[2] = {};
            input[0].type = input[1].type = INPUT_KEYBOARD;
            input[0].ki.wVk = input[1].ki.wVk = vk;
            input[1].ki.dwFlags = KEYEVENTF_KEYUP;
            // join only waits for SendInput to return, not for the hook to see the keys; settle
            // provides that wait.
            SendInput(2, input, sizeof(INPUT));
        }).join();
    };
    // Sends an F24 marker and waits up to 5 seconds until the hook has counted `expected` markers.
    // The hook handles input in order, so reaching the count means every key sent earlier has
    // passed it. Returns whether the marker arrived.
    const auto settle = [&](int expected) {
        send(VK_F24);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (markers.load() < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return markers.load() >= expected;
    };

    // The text presses R (the chord) three times as a virtual key, all injected.
    auto controller = create_keyboard_facility()->make_controller(error);
    CHECK(controller && controller->type(U"r rr", error));
    CHECK(settle(1));
    // Read only after settle, so all three typed R presses have already passed the hook without
    // being taken as the chord.
    CHECK_EQ(activations.load(), 0);
    // Injected by someone else, outside our typing: the user's chord.
    send('R');
    CHECK(settle(2));
    // settle only shows that the hook saw the R before the marker; the activation count is polled
    // on its own deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (activations.load() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    CHECK_EQ(activations.load(), 1);
    CHECK(listener->stop(error));
}
