#pragma once

// Runs Debian's Chromium headless on one address and hands back the page's DOM after its
// scripts have run. Each run has a fresh profile, reaches no host but loopback, and is killed
// (with everything it started) when it does not finish in time.

#include <chrono>
#include <string>

namespace wrenfold::testing {

struct BrowserRun {
    bool started = false;   // the browser program could be run at all
    bool finished = false;  // it ended by itself within the limit
    int exit_status = -1;
    std::string dom;  // what --dump-dom printed
    std::string log;  // its standard error, for failure messages
};

struct BrowserOptions {
    // Virtual time the page gets for its timers; network waits do not use it up. Keep it
    // below any delay after which the page would navigate away.
    int virtual_time_budget_ms = 2000;
    // Wall-clock limit for the whole run, after which the browser is killed.
    std::chrono::seconds limit{60};
};

BrowserRun dump_dom(const std::string& url, const BrowserOptions& options = {});

}  // namespace wrenfold::testing
