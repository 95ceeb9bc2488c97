/*
 * Drives the running client as a user would and reads back what it shows, for the program tests.
 * Checks scan the accessibility tree of CLIENT_APP for showing elements whose role and name match
 * exactly. Actions are pointer clicks and key presses, each preceded by a bounded poll_until wait
 * for what it needs. Failing steps return an AssertionResult, and sign_in and dictate append the
 * client's log to some of their failures.
 */
#include "scenario.h"

#include <algorithm>
#include <regex>

#include "foundation/config.h"

namespace wrenfold::testing {

// Escapes dots and hyphens so they match literally in the anchored pattern: a version "1.2-3"
// gives "^Wrenfold - 1\.2\-3$", which matches that exact title and nothing longer.
std::string main_window_title() {
    std::string version;
    for (const char c : std::string(wrenfold::APP_VERSION)) {
        if (c == '.' || c == '-') version += '\\';
        version += c;
    }
    return "^Wrenfold - " + version + "$";
}

bool main_window_visible() { return window_visible(main_window_title()); }

namespace {

// Returns the first element that is showing and whose role and name both equal the arguments;
// hidden elements never match.
std::optional<Accessible> showing(const std::string& role, const std::string& name) {
    for (const Accessible& element : accessible_elements(CLIENT_APP)) {
        if (element.showing && element.role == role && element.name == name) return element;
    }
    return std::nullopt;
}

}  // namespace

bool shows_label(const std::string& text) { return showing("label", text).has_value(); }

bool shows_button(const std::string& caption) {
    return showing("push button", caption).has_value();
}

::testing::AssertionResult click_button(const std::string& caption) {
    std::optional<Accessible> button;
    // The lambda keeps the element it found, so the click lands on the centre reported by the scan
    // that succeeded.
    if (!poll_until([&] { return (button = showing("push button", caption)).has_value(); }, 20s)) {
        return ::testing::AssertionFailure() << "no button \"" << caption << "\" is showing";
    }
    click_at(button->centre);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult choose_tray_entry(const std::string& entry) {
    // The tray menu's entries in their order. Qt leaves popup menus out of the accessibility
    // tree, so the entry is chosen with the keyboard, which the open menu grabs.
    static const std::vector<std::string> entries{"Show main window", "Exit"};
    // The entry's position in this list decides how many Down presses reach it.
    const auto at = std::find(entries.begin(), entries.end(), entry);
    if (at == entries.end()) return ::testing::AssertionFailure() << "no tray entry " << entry;
    std::optional<Point> icon;
    if (!poll_until([&] { return (icon = tray_icon_of(CLIENT_APP)).has_value(); }, 20s)) {
        return ::testing::AssertionFailure() << "the client has no icon in the tray";
    }
    // A right-click that lands while the icon is still being embedded opens no menu: repeat.
    const bool opened = poll_until(
        [&] {
            // Button 3 is the right button; each attempt gets 3 seconds for the popup before the
            // outer 20-second poll clicks again.
            click_at(*icon, 3);
            return poll_until([] { return popup_menu_open(CLIENT_APP); }, 3s);
        },
        20s);
    if (!opened) return ::testing::AssertionFailure() << "the tray icon opened no menu";
    // The menu opens at the pointer; a pointer over an entry would make it the current one.
    move_pointer({0, 0});
    std::string keys;
    // One Down per entry up to and including the chosen one, from a menu with no current entry:
    // "Exit" at index 1 gives "Down Down Return".
    for (auto i = entries.begin(); i <= at; ++i) keys += "Down ";
    press_keys(keys + "Return");
    return ::testing::AssertionSuccess();
}

bool shows_signed_in(const nlohmann::json& user) {
    const std::string email = user["email"];
    return shows_label("Thanks for using Wrenfold, " + user["full_name"].get<std::string>() +
                       "!") &&
           shows_label("Logged in as: " + email) && shows_button("Logout");
}

bool shows_signed_out() {
    return shows_label("Thanks for downloading Wrenfold!") && shows_button("Login with Google");
}

::testing::AssertionResult sign_in(Client& client, const StandIns& stand_ins) {
    const nlohmann::json user = stand_ins.report()["user"];
    if (!poll_until(shows_signed_out, 30s)) {
        return ::testing::AssertionFailure() << "no signed-out look\n" << client.log();
    }
    // Called before the login button is clicked.
    browser_loads_pages();
    if (auto clicked = click_button("Login with Google"); !clicked) return clicked;
    if (!poll_until([&] { return shows_signed_in(user); }, 60s)) {
        return ::testing::AssertionFailure() << "no signed-in look\n" << client.log();
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult dictate(Client& client, Receiver& receiver, const Speech& speech,
                                   int nth) {
    // As a user does: click into the text field. The pointer then rests there, where the
    // overlay will appear.
    const unsigned long field = receiver.window();
    activate(field);
    click_at(window_centre(field));
    // Both must agree: the window system puts the focus on the field's window, and the receiver
    // itself reports the field focused.
    if (!poll_until([&] { return focused_window() == field && receiver.focused(); }, 20s)) {
        return ::testing::AssertionFailure() << "the receiver did not get the focus";
    }
    press_keys("F9");
    // nth selects which occurrence of the line counts, so a line left by an earlier recording of
    // this client does not satisfy it.
    if (!client.wait_for_log("Recording started by RecordingManager", 30s, nth)) {
        return ::testing::AssertionFailure() << "F9 started no recording:\n" << client.log();
    }
    // The speech is played only after capture runs, so its start is recorded.
    if (!poll_until(capture_running, 30s)) {
        return ::testing::AssertionFailure() << "no capture stream runs on the speech source";
    }
    const auto player = play(speech);
    // wait gives no value on a timeout, which also compares unequal to 0, so a hung player fails
    // here like a nonzero exit.
    if (player->wait(60s) != 0) return ::testing::AssertionFailure() << "paplay failed";
    // The text goes wherever the focus is: it must not have moved during the recording.
    if (const unsigned long focus = focused_window(); focus != field) {
        return ::testing::AssertionFailure()
               << "during the recording the focus moved from the receiver to window " << focus
               << " \"" << window_title(focus) << "\"";
    }
    press_keys("F9");
    if (!client.wait_for_log("Stopping recording", 30s, nth)) {
        return ::testing::AssertionFailure() << "the second F9 did not stop the recording";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult holds_no_secret(const std::string& text, const StandIns& stand_ins) {
    for (const std::string& secret : stand_ins.secrets()) {
        // Secrets shorter than 8 characters are skipped; the message names no secret, so the
        // failure output does not repeat it.
        if (secret.size() >= 8 && text.find(secret) != std::string::npos) {
            return ::testing::AssertionFailure() << "a token or code of the sign-in is in the log";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace wrenfold::testing
