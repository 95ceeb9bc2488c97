/*
 * Implements the display side of the harness in two halves. X11 work goes either through xdotool,
 * run as a command that throws on failure, or through a short-lived Xlib connection that each
 * public function opens and closes itself. Those connections walk window trees by class hint to
 * find the tray host's icon and the program's popup menus. Reading what a window shows goes over
 * the AT-SPI bus: its address is asked of the session bus once and the connection kept. Each
 * application under the registry root is then matched by name, and its element tree is walked
 * depth-first with one blocking D-Bus call per property.
 */
#include "desktop.h"

#include <strings.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <regex>
#include <sstream>

// Last: Xlib's macros (Bool, Status, None) clash with Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace wrenfold::testing {
namespace {

// Lets unique_ptr close the connection on every return and throw path.
struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// XOpenDisplay(nullptr) takes the display from the DISPLAY variable; no connection throws.
DisplayPtr open_display() {
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) throw std::runtime_error("no X display");
    return display;
}

void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult result = run_command(argv);
    // The message names only the xdotool subcommand, e.g. "xdotool failed: windowactivate".
    if (result.status != 0) throw std::runtime_error("xdotool failed: " + args.front());
}

// Matches either half of WM_CLASS ignoring case, so "Trayer" and "trayer" both count; a window
// without a class hint never matches.
bool has_class(Display* display, Window window, const char* wanted) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) return false;
    const bool match = (hint.res_name && strcasecmp(hint.res_name, wanted) == 0) ||
                       (hint.res_class && strcasecmp(hint.res_class, wanted) == 0);
    XFree(hint.res_name);
    XFree(hint.res_class);
    return match;
}

std::vector<Window> children_of(Display* display, Window window) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // A failed query, e.g. for a window destroyed meanwhile, gives no children.
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return {};
    std::vector<Window> all(children, children + count);
    XFree(children);
    return all;
}

// Only mapped windows wider than 10 pixels count as viewable.
bool viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) != 0 &&
           attributes.map_state == IsViewable && attributes.width > 10;
}

// A popup of the program (override-redirect), other than a tooltip. Qt types a menu without a
// parent window as a normal window, so the type alone does not tell.
bool is_popup_menu(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0 || !attributes.override_redirect) {
        return false;
    }
    const Atom type_atom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom tooltip = XInternAtom(display, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads up to 16 atoms of the window type. A window without a type property still gives
    // Success with no data, so it counts as a popup as long as it is override-redirect.
    if (XGetWindowProperty(display, window, type_atom, 0, 16, False, XA_ATOM, &actual, &format,
                           &count, &after, &data) != Success) {
        return false;
    }
    bool is_tooltip = false;
    // The tooltip type anywhere in the list rules the window out.
    for (unsigned long i = 0; data != nullptr && i < count; ++i) {
        is_tooltip = is_tooltip || reinterpret_cast<Atom*>(data)[i] == tooltip;
    }
    if (data != nullptr) XFree(data);
    return !is_tooltip;
}

// A mapped window of `program` inside the tray host's window tree.
std::optional<Window> find_tray_icon(Display* display, Window window, bool in_tray,
                                     const std::string& program, int depth) {
    // Gives up below depth 12, which bounds the number of X queries on a deep tree.
    if (depth > 12) return std::nullopt;
    // Once an ancestor has the trayer class, every window below it is inside the tray; a window of
    // the program outside the tray, such as its main window, is never returned.
    in_tray = in_tray || has_class(display, window, "trayer");
    XWindowAttributes attributes{};
    // An icon counts once it is viewable and wider than one pixel; the first such window in
    // depth-first order wins.
    if (in_tray && has_class(display, window, program.c_str()) &&
        XGetWindowAttributes(display, window, &attributes) != 0 &&
        attributes.map_state == IsViewable && attributes.width > 1) {
        return window;
    }
    for (const Window child : children_of(display, window)) {
        if (auto found = find_tray_icon(display, child, in_tray, program, depth + 1)) return found;
    }
    return std::nullopt;
}

// AT-SPI ----------------------------------------------------------------------------------

constexpr int CALL_TIMEOUT_MS = 3000;

// Keeps the connection in a static and reuses it while it stays connected; otherwise asks the
// session bus's org.a11y.Bus for the accessibility bus address and connects under a fixed
// connection name.
std::optional<QDBusConnection> accessibility_bus() {
    static std::optional<QDBusConnection> bus;
    if (bus && bus->isConnected()) return bus;
    QDBusMessage ask = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus",
                                                      "org.a11y.Bus", "GetAddress");
    const QDBusMessage reply =
        QDBusConnection::sessionBus().call(ask, QDBus::Block, CALL_TIMEOUT_MS);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    bus = QDBusConnection::connectToBus(reply.arguments().first().toString(), "wrenfold-test-a11y");
    if (!bus->isConnected()) return std::nullopt;
    return bus;
}

struct Node {
    QString service;
    QString path;
};

// Blocks for at most CALL_TIMEOUT_MS. An error reply, a timeout or a reply without arguments all
// give nullopt, so callers treat an element that vanished like a missing property.
std::optional<QDBusMessage> call(QDBusConnection& bus, const Node& node, const char* interface,
                                 const char* method, const QList<QVariant>& args = {}) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(node.service, node.path, interface, method);
    message.setArguments(args);
    QDBusMessage reply = bus.call(message, QDBus::Block, CALL_TIMEOUT_MS);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return reply;
}

// GetChildren answers an array of (bus name, object path) structures, each naming one child node,
// possibly on another service.
std::vector<Node> children(QDBusConnection& bus, const Node& node) {
    std::vector<Node> out;
    const auto reply = call(bus, node, "org.a11y.atspi.Accessible", "GetChildren");
    if (!reply) return out;
    const QDBusArgument list = reply->arguments().first().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString service;
        QDBusObjectPath path;
        list.beginStructure();
        list >> service >> path;
        list.endStructure();
        out.push_back({service, path.path()});
    }
    list.endArray();
    return out;
}

// The Name property comes wrapped in a D-Bus variant that has to be unwrapped twice; no reply
// gives an empty name.
std::string name_of(QDBusConnection& bus, const Node& node) {
    const auto reply = call(bus, node, "org.freedesktop.DBus.Properties", "Get",
                            {QString("org.a11y.atspi.Accessible"), QString("Name")});
    if (!reply) return {};
    return reply->arguments().first().value<QDBusVariant>().variant().toString().toStdString();
}

// Records a node before its children, so the output is in pre-order, and stops past depth 25 or
// 3000 elements. A failed role, state or extents call leaves that field at its default: an empty
// role, not showing, centre (0, 0).
void describe(QDBusConnection& bus, const Node& node, std::vector<Accessible>& out, int depth) {
    if (depth > 25 || out.size() > 3000) return;
    Accessible element;
    element.name = name_of(bus, node);
    if (const auto role = call(bus, node, "org.a11y.atspi.Accessible", "GetRoleName")) {
        element.role = role->arguments().first().toString().toStdString();
    }
    // The state set arrives as an array of 32-bit words, of which only the first is read.
    if (const auto state = call(bus, node, "org.a11y.atspi.Accessible", "GetState")) {
        const QDBusArgument words = state->arguments().first().value<QDBusArgument>();
        std::vector<unsigned> bits;
        words.beginArray();
        while (!words.atEnd()) {
            unsigned word = 0;
            words >> word;
            bits.push_back(word);
        }
        words.endArray();
        element.showing = !bits.empty() && (bits[0] & (1u << 25)) != 0;  // ATSPI_STATE_SHOWING
    }
    if (const auto extents = call(bus, node, "org.a11y.atspi.Component", "GetExtents",
                                  {QVariant::fromValue(0u)})) {  // screen coordinates
        const QDBusArgument box = extents->arguments().first().value<QDBusArgument>();
        int x = 0, y = 0, w = 0, h = 0;
        box.beginStructure();
        box >> x >> y >> w >> h;
        box.endStructure();
        // Centre of the extents box, rounding down: x 100 with width 51 gives 100 + 25 = 125.
        element.centre = {x + w / 2, y + h / 2};
    }
    out.push_back(element);
    for (const Node& child : children(bus, node)) describe(bus, child, out, depth + 1);
}

}  // namespace

// Splits on whitespace, so "Up Return" becomes xdotool key Up Return, two keys pressed in order.
void press_keys(const std::string& keys) {
    std::vector<std::string> args{"key"};
    std::istringstream words(keys);
    for (std::string key; words >> key;) args.push_back(key);
    xdotool(args);
}

void click_at(Point point, int button) {
    // --sync waits for the pointer to arrive before the click, all within one xdotool run.
    xdotool({"mousemove", "--sync", std::to_string(point.x), std::to_string(point.y), "click",
             std::to_string(button)});
}

void move_pointer(Point point) {
    xdotool({"mousemove", "--sync", std::to_string(point.x), std::to_string(point.y)});
}

// Parses every id xdotool prints; when nothing matches the list is empty.
std::vector<unsigned long> visible_windows(const std::string& title_regex) {
    const CommandResult result =
        run_command({"xdotool", "search", "--onlyvisible", "--name", title_regex});
    std::vector<unsigned long> windows;
    std::istringstream lines(result.output);
    for (unsigned long id = 0; lines >> id;) windows.push_back(id);
    return windows;
}

bool window_visible(const std::string& title_regex) {
    return !visible_windows(title_regex).empty();
}

// Sends the ClientMessage straight to the window with no event mask. XSync makes sure the event
// leaves before the connection closes at return.
void request_close(unsigned long window) {
    DisplayPtr display = open_display();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] =
        static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display.get(), window, False, NoEventMask, &event);
    XSync(display.get(), False);
}

void activate(unsigned long window) {
    xdotool({"windowactivate", "--sync", std::to_string(window)});
}

// Translates the window's origin to root coordinates and adds half its size; a window whose
// attributes cannot be read gives (0, 0).
Point window_centre(unsigned long window) {
    DisplayPtr display = open_display();
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display.get(), window, &attributes) == 0) return {};
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display.get(), window, DefaultRootWindow(display.get()), 0, 0, &x, &y,
                          &child);
    return {x + attributes.width / 2, y + attributes.height / 2};
}

std::string window_title(unsigned long window) {
    DisplayPtr display = open_display();
    char* name = nullptr;
    std::string title;
    if (XFetchName(display.get(), window, &name) != 0 && name != nullptr) {
        title = name;
        XFree(name);
    }
    return title;
}

// Xlib can also report PointerRoot here, which is not a window id.
unsigned long focused_window() {
    DisplayPtr display = open_display();
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display.get(), &focus, &revert);
    return focus;
}

TrayHost::TrayHost()
    : process_(ProcessOptions{{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                               "pixel", "--width", "200", "--height", "24"},
                              {},
                              scratch_folder("tray") + "/trayer.log",
                              {},
                              false}) {
    // Ready once the tray manager selection has an owner: that is what the client asks before
    // it docks its icon. trayer can take more than 10 s on a machine loaded by parallel tests.
    DisplayPtr display = open_display();
    // The selection is per screen: on screen 0 it is _NET_SYSTEM_TRAY_S0.
    const std::string selection_name =
        "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display.get()));
    const Atom selection = XInternAtom(display.get(), selection_name.c_str(), False);
    const auto owned = [&] { return XGetSelectionOwner(display.get(), selection) != None; };
    // Stops early if trayer exits. The recheck after polling leaves ready_ false in that case, and
    // also after 120 s without an owner.
    poll_until([&] { return owned() || !process_.running(); }, 120s);
    ready_ = owned();
}

// Searches the whole tree from the root on each call, so it reports an icon only while one is
// mapped in the tray at that moment.
std::optional<Point> tray_icon_of(const std::string& program) {
    DisplayPtr display = open_display();
    const auto icon =
        find_tray_icon(display.get(), DefaultRootWindow(display.get()), false, program, 0);
    if (!icon) return std::nullopt;
    XWindowAttributes attributes{};
    XGetWindowAttributes(display.get(), *icon, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display.get(), *icon, DefaultRootWindow(display.get()), 0, 0, &x, &y,
                          &child);
    return Point{x + attributes.width / 2, y + attributes.height / 2};
}

// Only direct children of the root are checked. A match needs the program's class, a viewable size
// and the popup test above.
bool popup_menu_open(const std::string& program) {
    DisplayPtr display = open_display();
    for (const Window top : children_of(display.get(), DefaultRootWindow(display.get()))) {
        if (has_class(display.get(), top, program.c_str()) && viewable(display.get(), top) &&
            is_popup_menu(display.get(), top)) {
            return true;
        }
    }
    return false;
}

// Each child of the registry root is one application on the bus. Every application whose name
// equals `application` is described into the same list, so two instances would both appear.
std::vector<Accessible> accessible_elements(const std::string& application) {
    std::vector<Accessible> out;
    auto bus = accessibility_bus();
    if (!bus) return out;
    const Node registry{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};
    for (const Node& app : children(*bus, registry)) {
        if (name_of(*bus, app) == application) describe(*bus, app, out, 0);
    }
    return out;
}

std::optional<Accessible> find_accessible(const std::string& application, const std::string& role,
                                          const std::string& name_regex) {
    // regex_search matches anywhere in the name, so "Sign" finds "Sign in", and the first match in
    // pre-order wins. Each call walks the whole tree again.
    const std::regex pattern(name_regex);
    for (const Accessible& element : accessible_elements(application)) {
        if (element.role == role && std::regex_search(element.name, pattern)) return element;
    }
    return std::nullopt;
}

}  // namespace wrenfold::testing
