// Waiting on the GUI thread of a Qt test: what is waited for usually arrives as an event
// (a queued call from a worker, a timer, a window being shown), so the events run meanwhile.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>

#include "support/wait.h"

namespace wrenfold::testing {

// Runs the thread's events until `done` holds (true) or `limit` has passed (false).
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return poll_until(
        [&] {
            if (done()) return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            return false;
        },
        limit, std::chrono::milliseconds(1));
}

}  // namespace wrenfold::testing
