// Global hotkeys on X11 through XInput2 raw key events on the root window. Raw events are
// copies: the focused application still gets every key (XGrabKey would take the key away from
// it). Each listener has its own Display connection and thread; the pointer query has another
// connection, so no Display is ever shared between threads. Chords that this process's own
// typing completes are ignored (x11_typing_guard.h).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/chord_tracker.h"
#include "platform/hotkey.h"
#include "platform/session.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/x11_typing_guard.h"

namespace wrenfold::platform {

namespace {

DisplayPtr open_display(std::string& error) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        const char* name = std::getenv("DISPLAY");
        error = std::string("cannot open X display '") + (name ? name : "") + "'";
    }
    return DisplayPtr(display);
}

// The keysym a chord's main key stands for, or NoSymbol.
KeySym keysym_of(const HotkeyChord& chord) {
    if (chord.character != 0)
        return chord.character < 0x100 ? static_cast<KeySym>(chord.character) : NoSymbol;
    const std::uint32_t vk = chord.virtual_key;
    if (vk >= 112 && vk <= 135) return XK_F1 + (vk - 112);
    if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
    if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
    switch (vk) {
        case 0x08:
            return XK_BackSpace;
        case 0x09:
            return XK_Tab;
        case 0x0D:
            return XK_Return;
        case 0x13:
            return XK_Pause;
        case 0x1B:
            return XK_Escape;
        case 0x20:
            return XK_space;
        case 0x2C:
            return XK_Print;
        case 0x2D:
            return XK_Insert;
        case 0x2E:
            return XK_Delete;
        default:
            return NoSymbol;
    }
}

// Every keycode whose first two levels hold one of `keysyms`, mapped to its role.
std::map<int, KeyRole> keycode_roles(Display* display, const std::map<KeySym, KeyRole>& keysyms) {
    std::map<int, KeyRole> roles;
    int min_keycode = 0;
    int max_keycode = 0;
    XDisplayKeycodes(display, &min_keycode, &max_keycode);
    int per_keycode = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode),
                                      max_keycode - min_keycode + 1, &per_keycode);
    if (!map) return roles;
    for (int keycode = min_keycode; keycode <= max_keycode; ++keycode) {
        for (int level = 0; level < std::min(per_keycode, 2); ++level) {
            const KeySym sym = map[(keycode - min_keycode) * per_keycode + level];
            auto it = keysyms.find(sym);
            if (it != keysyms.end() && !roles.count(keycode)) roles[keycode] = it->second;
        }
    }
    XFree(map);
    return roles;
}

class X11KeyboardListener final : public KeyboardListener {
public:
    X11KeyboardListener(DisplayPtr display, std::map<KeySym, KeyRole> keysyms,
                        std::map<int, KeyRole> roles, unsigned modifiers,
                        std::function<void()> handler)
        : display_(std::move(display)),
          keysyms_(std::move(keysyms)),
          roles_(std::move(roles)),
          tracker_(modifiers),
          handler_(std::move(handler)) {}

    ~X11KeyboardListener() override {
        std::string ignored;
        stop(ignored);
        if (marker_window_) {
            typing_guard::remove_listener(marker_window_);
            XDestroyWindow(display_.get(), marker_window_);
        }
        if (wake_[0] >= 0) close(wake_[0]);
        if (wake_[1] >= 0) close(wake_[1]);
    }

    bool start(std::string& error) override {
        if (started_) {
            error = "keyboard listener already started";
            return false;
        }
        started_ = true;
        Display* display = display_.get();
        int event_base = 0;
        int error_base = 0;
        if (!XQueryExtension(display, "XInputExtension", &xi_opcode_, &event_base, &error_base)) {
            error = "the X server has no XInput extension";
            return false;
        }
        // Announce XI 2.2: a client that announces only 2.0 gets no raw events while another
        // client grabs the keyboard (an open menu, a remote-desktop window), so the hotkey
        // would go deaf there. An older server answers with its own version, which still works.
        int major = 2;
        int minor = 2;
        if (XIQueryVersion(display, &major, &minor) != Success) {
            error = "the X server does not support XInput 2";
            return false;
        }
        watch_own_typing(display);
        unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask_bits, XI_RawKeyPress);
        XISetMask(mask_bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(mask_bits)), mask_bits};
        {
            XErrorTrap trap(display);
            XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
            if (auto failure = trap.check()) {
                error = "selecting raw key events failed: " + *failure;
                return false;
            }
        }
        // Layout switches and rebound keys come as XKB map notifications (an XKB client gets
        // no core MappingNotify).
        int xkb_opcode = 0;
        int xkb_error = 0;
        int xkb_major = XkbMajorVersion;
        int xkb_minor = XkbMinorVersion;
        if (XkbQueryExtension(display, &xkb_opcode, &xkb_event_base_, &xkb_error, &xkb_major,
                              &xkb_minor)) {
            XkbSelectEvents(display, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
            XkbSelectEventDetails(display, XkbUseCoreKbd, XkbMapNotify, XkbAllMapComponentsMask,
                                  XkbAllMapComponentsMask);
        } else {
            xkb_event_base_ = -1;
        }
        XSync(display, False);  // selections in place before start() returns
        if (pipe(wake_) != 0) {
            error = std::string("pipe failed: ") + std::strerror(errno);
            return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }

    bool stop(std::string& error) override {
        if (!thread_.joinable()) return true;
        if (std::this_thread::get_id() == thread_.get_id()) {
            error = "a keyboard listener cannot be stopped from its own thread";
            return false;
        }
        stopping_ = true;
        const char byte = 1;
        if (write(wake_[1], &byte, 1) != 1) {
            error = std::string("could not wake the listener thread: ") + std::strerror(errno);
            return false;
        }
        thread_.join();
        return true;
    }

private:
    // Registers for the markers of this process's typing sessions before any key event is
    // selected, and learns which devices are XTEST's: our typing comes from those, so a chord
    // completed on a real keyboard still counts while we type.
    void watch_own_typing(Display* display) {
        marker_window_ = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0,
                                       CopyFromParent, InputOnly, CopyFromParent, 0, nullptr);
        marker_atom_ = XInternAtom(display, typing_guard::MARKER_ATOM, False);
        XSync(display, False);  // the window exists before typing can address it
        own_typing_ = typing_guard::add_listener(marker_window_);
        const Atom xtest_property = XInternAtom(display, "XTEST Device", True);
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
        for (int i = 0; devices && xtest_property != 0 && i < count; ++i) {
            if (devices[i].use != XISlaveKeyboard) continue;
            Atom type = 0;
            int format = 0;
            unsigned long items = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            if (XIGetProperty(display, devices[i].deviceid, xtest_property, 0, 1, False,
                              AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
                data) {
                if (format == 8 && items == 1 && data[0])
                    xtest_devices_.insert(devices[i].deviceid);
                XFree(data);
            }
        }
        if (devices) XIFreeDeviceInfo(devices);
    }

    // True when the event may be one of this process's own typing: a session is open in the
    // event stream and the key came from XTEST (or the server cannot say where keys come from).
    bool from_own_typing(const XIRawEvent& raw) const {
        return !own_typing_.empty() &&
               (xtest_devices_.empty() || xtest_devices_.count(raw.sourceid) != 0);
    }

    void run() {
        Display* display = display_.get();
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (!stopping_) {
            while (!stopping_ && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                handle(event);
            }
            if (stopping_) break;
            if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[0].revents & (POLLERR | POLLHUP)) break;  // the X server went away
        }
    }

    void handle(XEvent& event) {
        if (event.type == ClientMessage && event.xclient.window == marker_window_ &&
            event.xclient.message_type == marker_atom_) {
            const auto id = typing_guard::marker_session(event.xclient);
            if (event.xclient.data.l[0] == typing_guard::BEGIN) own_typing_.insert(id);
            if (event.xclient.data.l[0] == typing_guard::END) own_typing_.erase(id);
            return;
        }
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            if (event.xmapping.request == MappingKeyboard)
                roles_ = keycode_roles(display_.get(), keysyms_);
            return;
        }
        if (xkb_event_base_ >= 0 && event.type == xkb_event_base_ &&
            reinterpret_cast<XkbAnyEvent&>(event).xkb_type == XkbMapNotify) {
            XkbRefreshKeyboardMapping(reinterpret_cast<XkbMapNotifyEvent*>(&event));
            roles_ = keycode_roles(display_.get(), keysyms_);
            return;
        }
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != xi_opcode_) return;
        if (!XGetEventData(display_.get(), cookie)) return;
        bool fire = false;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            auto it = roles_.find(raw->detail);
            if (it != roles_.end()) {
                // The tracker follows every key, ours too, so it knows what is held when the
                // session ends; only the firing is held back.
                fire = tracker_.on_key(it->second, cookie->evtype == XI_RawKeyPress) &&
                       !from_own_typing(*raw);
            }
        }
        XFreeEventData(display_.get(), cookie);
        if (fire && !stopping_ && handler_) handler_();
    }

    DisplayPtr display_;
    std::map<KeySym, KeyRole> keysyms_;
    std::map<int, KeyRole> roles_;
    ChordTracker tracker_;
    std::function<void()> handler_;
    int xi_opcode_ = 0;
    int xkb_event_base_ = -1;
    Window marker_window_ = 0;
    Atom marker_atom_ = 0;
    std::set<std::uint64_t> own_typing_;
    std::set<int> xtest_devices_;
    int wake_[2] = {-1, -1};
    bool started_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class X11HotkeyFacility final : public HotkeyFacility {
public:
    std::unique_ptr<KeyboardListener> build_listener(std::string_view chord_text,
                                                     std::function<void()> handler,
                                                     std::string& error) override {
        const auto chord = parse_chord_text(chord_text, error);
        if (!chord) return nullptr;
        const KeySym main = keysym_of(*chord);
        if (main == NoSymbol) {
            error = "no X11 key for chord '" + std::string(chord_text) + "'";
            return nullptr;
        }
        DisplayPtr display = open_display(error);
        if (!display) return nullptr;
        std::map<KeySym, KeyRole> keysyms = {
            {XK_Control_L, KeyRole::CTRL_LEFT},
            {XK_Control_R, KeyRole::CTRL_RIGHT},
            {XK_Alt_L, KeyRole::ALT_LEFT},
            {XK_Alt_R, KeyRole::ALT_RIGHT},
            {XK_Shift_L, KeyRole::SHIFT_LEFT},
            {XK_Shift_R, KeyRole::SHIFT_RIGHT},
            {main, KeyRole::MAIN},
        };
        // A letter's key shows its capital on the second level.
        if (main >= XK_a && main <= XK_z) keysyms[main - XK_a + XK_A] = KeyRole::MAIN;
        auto roles = keycode_roles(display.get(), keysyms);
        bool has_main = false;
        for (const auto& entry : roles) has_main = has_main || entry.second == KeyRole::MAIN;
        if (!has_main) {
            error = "no key of the keyboard map types chord '" + std::string(chord_text) + "'";
            return nullptr;
        }
        return std::make_unique<X11KeyboardListener>(std::move(display), std::move(keysyms),
                                                     std::move(roles), chord->modifiers,
                                                     std::move(handler));
    }

    std::optional<PointerPosition> pointer_position() override {
        std::lock_guard lock(pointer_mutex_);
        if (!pointer_display_) {
            std::string ignored;
            pointer_display_ = open_display(ignored);
            if (!pointer_display_) return std::nullopt;
        }
        Display* display = pointer_display_.get();
        Window root_return = 0;
        Window child = 0;
        int root_x = 0;
        int root_y = 0;
        int win_x = 0;
        int win_y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &root_x,
                           &root_y, &win_x, &win_y, &mask)) {
            return std::nullopt;  // the pointer is on another screen of this display
        }
        return PointerPosition{root_x, root_y};
    }

    std::string unavailable_reason() const override { return {}; }

private:
    std::mutex pointer_mutex_;
    DisplayPtr pointer_display_;
};

}  // namespace

std::unique_ptr<HotkeyFacility> create_hotkey_facility() {
    switch (detect_display_session()) {
        case DisplaySession::WAYLAND_ONLY:
            return create_unavailable_hotkey_facility(
                "Wayland without XWayland lets no application observe the keyboard "
                "system-wide");
        case DisplaySession::NONE:
            return create_unavailable_hotkey_facility("no X11 display (DISPLAY is not set)");
        default:
            return std::make_unique<X11HotkeyFacility>();
    }
}

}  // namespace wrenfold::platform
