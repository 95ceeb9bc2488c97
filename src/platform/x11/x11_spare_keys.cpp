#include "platform/x11/x11_spare_keys.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/x11/x11_display.h"

namespace wrenfold::platform {

namespace {

// At exit, keys not yet free are waited for this long at most before they are put back anyway.
constexpr auto EXIT_WAIT_LIMIT = std::chrono::seconds(2);

SpareClock::time_point all_free(const SpareKeys& keys) {
    SpareClock::time_point due{};
    for (const BoundSpareKey& key : keys.keys) {
        for (const auto& free_at : key.free_at) due = std::max(due, free_at);
    }
    return due;
}

}  // namespace

struct SpareKeyKeeper::State {
    std::mutex mutex;
    std::condition_variable changed;
    SpareKeys keys;
    std::vector<DisplayPtr> closing;
    bool taken = false;
    bool worker_started = false;
};

SpareKeyKeeper& SpareKeyKeeper::instance() {
    // Never destroyed: its thread runs until the process ends, and a session may still hand
    // keys back while static objects are being destroyed.
    static SpareKeyKeeper* keeper = [] {
        auto* k = new SpareKeyKeeper;
        k->_state = new State;
        return k;
    }();
    // Keys bound when the program ends are put back on the way out (a sooner end would leave
    // them bound on the X server after the client is gone).
    static struct ExitFlush {
        ~ExitFlush() { keeper->_flush_at_exit(); }
    } exit_flush;
    return *keeper;
}

std::optional<SpareKeys> SpareKeyKeeper::take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_state->mutex);
    if (!_state->changed.wait_for(lock, timeout, [this] { return !_state->taken; }))
        return std::nullopt;
    _state->taken = true;
    return _state->keys;
}

void SpareKeyKeeper::give_back(SpareKeys keys) {
    {
        std::lock_guard lock(_state->mutex);
        _state->keys = std::move(keys);
        _state->taken = false;
        if (!_state->keys.keys.empty()) _start_worker_locked();
    }
    _state->changed.notify_all();
}

void SpareKeyKeeper::close_later(DisplayPtr display) {
    if (!display) return;
    {
        std::lock_guard lock(_state->mutex);
        _state->closing.push_back(std::move(display));
        _start_worker_locked();
    }
    _state->changed.notify_all();
}

void SpareKeyKeeper::_start_worker_locked() {
    if (_state->worker_started) return;
    _state->worker_started = true;
    std::thread([this] { _run(); }).detach();
}

void SpareKeyKeeper::_run() {
    std::unique_lock lock(_state->mutex);
    while (true) {
        if (!_state->closing.empty()) {
            auto closing = std::move(_state->closing);
            _state->closing.clear();
            lock.unlock();
            closing.clear();
            lock.lock();
            continue;
        }
        if (_state->taken || _state->keys.keys.empty()) {
            _state->changed.wait(lock);
            continue;
        }
        const auto due = all_free(_state->keys);
        if (SpareClock::now() < due) {
            _state->changed.wait_until(lock, due);
            continue;
        }
        // Under the lock: a session starting meanwhile waits the few milliseconds this takes
        // rather than binding keys that are about to be cleared.
        _put_back_locked();
    }
}

void SpareKeyKeeper::_put_back_locked() {
    std::vector<std::pair<KeyCode, SpareSymbols>> ours;
    for (const BoundSpareKey& key : _state->keys.keys) ours.emplace_back(key.keycode, key.symbols);
    _state->keys.keys.clear();
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return;
    std::string error;
    auto layout = KeyboardLayout::read(display.get(), ours, error);
    if (!layout) return;
    // Only keys that still hold what this process bound: anything else was changed by someone
    // else (a new layout, say) and is theirs now.
    std::vector<SpareKeyChange> changes;
    for (const auto& [keycode, symbols] : ours) {
        if (layout->spare_symbols(keycode) == symbols) changes.push_back({keycode, {}});
    }
    XErrorTrap trap(display.get());
    layout->write_spare_keys(display.get(), changes, error);
    (void)trap.check();  // nobody to tell; the check makes the server apply it before closing
}

void SpareKeyKeeper::_flush_at_exit() {
    std::unique_lock lock(_state->mutex);
    if (_state->taken || _state->keys.keys.empty()) return;
    const auto due = std::min(all_free(_state->keys), SpareClock::now() + EXIT_WAIT_LIMIT);
    lock.unlock();
    std::this_thread::sleep_until(due);
    lock.lock();
    if (_state->taken || _state->keys.keys.empty()) return;
    _put_back_locked();
}

}  // namespace wrenfold::platform
