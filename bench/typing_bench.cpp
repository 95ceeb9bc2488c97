// Typing throughput under X11: type_text types through XTEST into a receiver in a process of
// its own (typing_receiver --keys, a Qt widget that collects the text of its key events), as a
// dictation does. For each text it prints whether the receiver got it exactly, the characters
// per second sent (type_text's call from start to return), the time from the last key event to
// type_text returning (in server time, 1 ms steps: the last XInput2 raw key event against a
// property change made right after the return), the
// keymap changes made while typing, and when the whole text had arrived.
//
// Texts: English 5,000 characters, Russian 2,000 with a plain "us" keymap and with the user's
// "us,ru" keymap (Russian active), Chinese and Japanese 1,000, and a mix with emoji 500.
//
//   typing_bench RECEIVER [rounds]    (needs DISPLAY; see bench/run)
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dictation/transcription_utils.h"
#include "typing_prose.h"
#include "typing_receiver_client.h"
#include "typing_texts.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Watches every key event and keymap change on the display, from a thread of its own, with
// the server's time stamps (the observer thread may read them late on a loaded machine).
class KeyObserver {
public:
    KeyObserver() : _display(XOpenDisplay(nullptr)) {
        _window = XCreateWindow(_display, DefaultRootWindow(_display), 0, 0, 1, 1, 0,
                                CopyFromParent, InputOnly, CopyFromParent, 0, nullptr);
        XSelectInput(_display, _window, PropertyChangeMask);
        _mark = XInternAtom(_display, "TYPING_BENCH_MARK", False);
        int event = 0;
        int error = 0;
        XQueryExtension(_display, "XInputExtension", &_xi_opcode, &event, &error);
        int major = 2;
        int minor = 2;
        XIQueryVersion(_display, &major, &minor);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(_display, DefaultRootWindow(_display), &mask, 1);
        int opcode = 0;
        int xkb_error = 0;
        int xkb_major = XkbMajorVersion;
        int xkb_minor = XkbMinorVersion;
        XkbQueryExtension(_display, &opcode, &_xkb_event, &xkb_error, &xkb_major, &xkb_minor);
        XkbSelectEvents(_display, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
        XSync(_display, False);
        _thread = std::thread([this] { run(); });
    }
    ~KeyObserver() {
        _stop = true;
        _thread.join();
        XDestroyWindow(_display, _window);
        XCloseDisplay(_display);
    }

    // The server time now, as a property change made through `display` (another connection)
    // is stamped; by the time it is known, every event before it has been seen too.
    std::optional<Time> server_time_now(Display* display) {
        const int before = marks();
        XChangeProperty(display, _window, _mark, XA_INTEGER, 32, PropModeReplace, nullptr, 0);
        XFlush(display);
        const auto deadline = Clock::now() + 10s;
        while (marks() == before) {
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
        std::lock_guard lock(_mutex);
        return _mark_time;
    }
    // Server time of the last key event seen (0: none).
    Time last_key() {
        std::lock_guard lock(_mutex);
        return _last_key;
    }
    int map_changes() {
        std::lock_guard lock(_mutex);
        return _map_changes;
    }

private:
    void run() {
        pollfd fd{ConnectionNumber(_display), POLLIN, 0};
        while (!_stop) {
            while (XPending(_display) > 0) {
                XEvent event;
                XNextEvent(_display, &event);
                std::lock_guard lock(_mutex);
                if (event.type == _xkb_event &&
                    reinterpret_cast<XkbAnyEvent&>(event).xkb_type == XkbMapNotify) {
                    // One change notifies every keyboard device (master, XTEST, ...), all at
                    // the same server time.
                    const Time time = reinterpret_cast<XkbMapNotifyEvent&>(event).time;
                    if (time != _last_change_time) ++_map_changes;
                    _last_change_time = time;
                } else if (event.type == PropertyNotify && event.xproperty.atom == _mark) {
                    _mark_time = event.xproperty.time;
                    ++_marks;
                } else if (event.xcookie.type == GenericEvent &&
                           event.xcookie.extension == _xi_opcode &&
                           XGetEventData(_display, &event.xcookie)) {
                    _last_key = static_cast<const XIRawEvent*>(event.xcookie.data)->time;
                    XFreeEventData(_display, &event.xcookie);
                }
            }
            poll(&fd, 1, 5);
        }
    }

    int marks() {
        std::lock_guard lock(_mutex);
        return _marks;
    }

    Display* _display;
    Window _window = 0;
    Atom _mark = 0;
    int _marks = 0;
    Time _mark_time = 0;
    int _xi_opcode = 0;
    int _xkb_event = -1;
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    Time _last_key = 0;
    int _map_changes = 0;
    Time _last_change_time = 0;
    std::thread _thread;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::size_t code_points(const std::string& text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

bool run(const char* label, const std::string& text, const std::string& receiver_program,
         Display* display) {
    testing_receiver::TypingReceiver receiver(receiver_program, true);
    if (!receiver.wait_ready()) {
        std::printf("%-14s the receiver never got the keyboard focus\n", label);
        return false;
    }
    KeyObserver observer;
    const int changes_before = observer.map_changes();
    const auto start = Clock::now();
    const bool typed = wrenfold::type_text(text);
    const auto returned = Clock::now();
    const auto returned_server = observer.server_time_now(display);
    const Time last_key = observer.last_key();
    const double last_key_ms =
        returned_server && last_key ? static_cast<double>(*returned_server - last_key) : -1.0;
    const int changes = observer.map_changes() - changes_before;
    const std::string received = receiver.wait_for_text(text, 120s);
    const auto arrived = Clock::now();
    // Spare keys bound for this text are put back after it, once no receiver can still need
    // them; like the next dictation, the next text starts after that.
    std::string put_back = "-";
    if (changes > 0) {
        const auto deadline = returned + 30s;
        while (observer.map_changes() - changes_before == changes && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.2f s", seconds(Clock::now() - returned));
        put_back = buffer;
    }
    const bool exact = typed && received == text;
    const double n = static_cast<double>(code_points(text));
    std::printf(
        "%-14s %5.0f chars  %-8s  sent %8.0f chars/s (%.3f s)  last key -> return %3.0f ms  "
        "keymap changes %3d  all arrived after %.2f s  keys put back %s after return\n",
        label, n, exact ? "exact" : "MISMATCH", n / seconds(returned - start),
        seconds(returned - start), last_key_ms, changes, seconds(arrived - start),
        put_back.c_str());
    if (!exact) {
        std::size_t at = 0;
        while (at < received.size() && at < text.size() && received[at] == text[at]) ++at;
        std::printf("%-14s first difference at byte %zu: expected \"%s\", received \"%s\"\n", "",
                    at, text.substr(at, 24).c_str(), received.substr(at, 24).c_str());
    }
    std::fflush(stdout);
    return exact;
}

bool set_layout(const char* layouts, int group) {
    const std::string command = std::string("setxkbmap -layout ") + layouts;
    if (std::system(command.c_str()) != 0) return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XkbLockGroup(display, XkbUseCoreKbd, static_cast<unsigned>(group));
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || !std::getenv("DISPLAY")) {
        std::fprintf(stderr, "usage: typing_bench RECEIVER [rounds]   (with DISPLAY set)\n");
        return 2;
    }
    // Held for the whole run: Xvfb resets itself, keymap included, whenever its last client
    // disconnects, which would undo a layout set between two texts.
    Display* keep_alive = XOpenDisplay(nullptr);
    if (!keep_alive) return 1;
    const std::string receiver = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
    const std::string english = testing_texts::english_text(5000);
    const std::string russian = testing_prose::russian(2000);
    const std::string cjk = testing_prose::chinese_japanese(1000);
    const std::string mixed = testing_texts::mixed_text(500);
    bool ok = true;
    for (int round = 1; round <= rounds; ++round) {
        std::printf("-- round %d\n", round);
        ok = set_layout("us", 0) && ok;
        ok = run("english", english, receiver, keep_alive) && ok;
        ok = run("russian (us)", russian, receiver, keep_alive) && ok;
        ok = run("cjk (us)", cjk, receiver, keep_alive) && ok;
        ok = run("mixed+emoji", mixed, receiver, keep_alive) && ok;
        ok = set_layout("us,ru", 1) && ok;
        ok = run("russian (us,ru)", russian, receiver, keep_alive) && ok;
    }
    XCloseDisplay(keep_alive);
    return ok ? 0 : 1;
}
