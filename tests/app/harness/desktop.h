// Driving the test display the way a user would: keys and clicks through XTEST (xdotool),
// closing a window as its title bar's close button does, the tray host and the tray icon, and
// reading what a window shows through its accessibility tree (AT-SPI), without screenshots.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace wrenfold::testing {

struct Point {
    int x = 0;
    int y = 0;
};

// Key names as xdotool takes them ("F9", "Escape", "Up Return").
void press_keys(const std::string& keys);
void click_at(Point point, int button = 1);
void move_pointer(Point point);

// Visible top-level windows whose title matches the regular expression (xdotool's syntax).
std::vector<unsigned long> visible_windows(const std::string& title_regex);
bool window_visible(const std::string& title_regex);
// Asks the window to close, as the window manager's close button does (WM_DELETE_WINDOW).
void request_close(unsigned long window);
void activate(unsigned long window);
// The centre of a window on the screen, and its title.
Point window_centre(unsigned long window);
std::string window_title(unsigned long window);
// The window that has the keyboard focus (0: none).
unsigned long focused_window();

// A tray host (trayer) on the display, until destroyed.
class TrayHost {
public:
    TrayHost();
    bool ready() const { return ready_; }

private:
    Process process_;
    bool ready_ = false;
};

// The centre of the tray icon that `program` (its X class, e.g. "wrenfold") embedded in the
// tray host, once there is one.
std::optional<Point> tray_icon_of(const std::string& program);

// Whether a popup menu of `program` is open (Qt leaves menus out of the accessibility tree).
bool popup_menu_open(const std::string& program);

// One element of an application's accessibility tree.
struct Accessible {
    std::string role;  // "label", "push button", "dialog", ...
    std::string name;  // a label's text, a button's caption, a window's title
    Point centre;      // on the screen
    bool showing = false;
};

// Every element of the named application's windows (the Qt application name), or nothing
// when the application is not (yet) on the accessibility bus.
std::vector<Accessible> accessible_elements(const std::string& application);
// The first element of that role whose name matches the regular expression.
std::optional<Accessible> find_accessible(const std::string& application, const std::string& role,
                                          const std::string& name_regex);

}  // namespace wrenfold::testing
