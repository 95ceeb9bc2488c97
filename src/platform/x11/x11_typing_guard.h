// Keeps the hotkey from firing on this process's own typing.
//
// The raw key events of our XTest presses reach the hotkey listener on its own connection and
// thread, possibly after typing has returned, and other programs (xdotool, tests, remote
// tools) press keys through XTest too, so neither "while type() runs" nor "every XTEST event"
// says which events are ours. Instead each typing session sends a begin and an end marker (a
// client message) to every listener's window: the server delivers them in order with the key
// events, so a listener knows exactly which events fall inside a session, whenever it reads
// them.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <set>
#include <vector>

namespace wrenfold::platform::typing_guard {

// The client message type of the markers; data.l[0] is BEGIN or END, data.l[1] and data.l[2]
// the session's number (low and high 32 bits).
inline constexpr const char* MARKER_ATOM = "_WRENFOLD_TYPING";
inline constexpr long BEGIN = 1;
inline constexpr long END = 2;

// A listener's window, created before the listener selects key events. Answers the sessions
// running now: the listener counts them as begun (their end marker will reach it).
std::set<std::uint64_t> add_listener(Window window);
void remove_listener(Window window);

// Brackets one typing session on `display`. The end marker may go out only once the server has
// handled every key event of the session: end() is for a caller that has just synced, the
// destructor syncs itself.
class Session {
public:
    explicit Session(Display* display);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void end();

private:
    Display* _display;
    Atom _marker = 0;
    std::uint64_t _id;
    bool _ended = false;
};

std::uint64_t marker_session(const XClientMessageEvent& event);

}  // namespace wrenfold::platform::typing_guard
