// While the hotkey button captures a new hotkey, the keys the user presses belong to the
// capture: pressing the current hotkey to keep it must not also start a dictation. The button
// opens and closes the gate on the GUI thread; the overlay asks it on the keyboard listener's
// thread. A press seen just after the capture ended still belongs to it: the keyboard
// listener and the GUI thread receive the same key independently, in either order.
#pragma once

#include <chrono>

namespace wrenfold::hotkey_capture_gate {

void begin_capture();
void end_capture();
bool is_capturing();
// True when an activation seen now belongs to a capture.
bool should_ignore_activation();
// How long after a capture ends activations are still ignored (tests set 0).
void set_grace(std::chrono::milliseconds grace);

}  // namespace wrenfold::hotkey_capture_gate
