// What a user does with the running client and what they see, for the program tests: the main
// window and its account look (read through the accessibility tree), the tray menu, a
// dictation from the hotkey to the text in the receiver.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "client.h"
#include "desktop.h"
#include "speech.h"

namespace wrenfold::testing {

// The main window's title as an xdotool pattern.
std::string main_window_title();
bool main_window_visible();

// Whether the client shows a label with exactly this text / a button with this caption.
bool shows_label(const std::string& text);
bool shows_button(const std::string& caption);
::testing::AssertionResult click_button(const std::string& caption);

// Right-click on the client's tray icon, then a click on the menu entry.
::testing::AssertionResult choose_tray_entry(const std::string& entry);

// The look of the main window for a signed-in user, and for none.
bool shows_signed_in(const nlohmann::json& user);
bool shows_signed_out();

// Signs in as a user does: the login button, the sign-in page in the (recorded) default
// browser, which loads it in headless Chromium, until the window shows the signed-in look.
::testing::AssertionResult sign_in(Client& client, const StandIns& stand_ins);

// Gives the receiver the focus, presses the hotkey, plays the speech once capture runs, presses
// the hotkey again. `nth`: how many recordings this client has started, this one included.
::testing::AssertionResult dictate(Client& client, Receiver& receiver, const Speech& speech,
                                   int nth);

// Leaves no secret of the stand-ins in the text (a log).
::testing::AssertionResult holds_no_secret(const std::string& text, const StandIns& stand_ins);

}  // namespace wrenfold::testing
