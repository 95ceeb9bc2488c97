// A global-hotkey facility for tests: nothing watches a keyboard; `fire` plays one activation
// on every armed listener, on that listener's own thread, as a real keyboard hook would.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hotkey.h"

namespace wrenfold::platform {

// All listeners share one Shared block, guarded by its mutex. build_listener checks the build
// error and the chord, start spawns a Channel thread and appends it to running, and stop removes
// it and joins. fire copies running under the lock, then drives each Channel outside that lock, so
// a handler can call back into the facility.
class FakeHotkeyFacility final : public HotkeyFacility {
    struct Shared;

public:
    FakeHotkeyFacility() : shared_(std::make_shared<Shared>()) {}

    // Sets the pointer position, then runs the handler of every started, unstopped listener on
    // its own thread and waits until each has returned. Answers how many listeners fired.
    int fire(int x, int y) {
        set_pointer_position(PointerPosition{x, y});
        std::vector<std::shared_ptr<Channel>> channels;
        {
            std::lock_guard lock(shared_->mutex);
            channels = shared_->running;
        }
        // Channels run one after another, because each run_and_wait returns only once its handler
        // has finished. The count also includes a channel that was stopped in between and so did
        // not run.
        for (auto& channel : channels) channel->run_and_wait();
        return static_cast<int>(channels.size());
    }

    void set_pointer_position(std::optional<PointerPosition> position) {
        std::lock_guard lock(shared_->mutex);
        shared_->pointer = position;
    }
    // Makes every later build fail with `reason` (empty: builds succeed again).
    void refuse_builds(std::string reason) {
        std::lock_guard lock(shared_->mutex);
        shared_->build_error = std::move(reason);
    }
    // Makes every later start fail with `reason` (empty: starts succeed again).
    void fail_starts(std::string reason) {
        std::lock_guard lock(shared_->mutex);
        shared_->start_error = std::move(reason);
    }
    // Chord texts of the listeners now armed (started and not stopped), oldest first.
    std::vector<std::string> armed_chords() const {
        std::lock_guard lock(shared_->mutex);
        std::vector<std::string> chords;
        for (const auto& channel : shared_->running) chords.push_back(channel->chord);
        return chords;
    }
    int listeners_built() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->built;
    }

    std::unique_ptr<KeyboardListener> build_listener(std::string_view chord_text,
                                                     std::function<void()> handler,
                                                     std::string& error) override {
        // The build error is checked before the chord, so a refusal wins even for a malformed
        // chord. built counts successful builds only.
        std::lock_guard lock(shared_->mutex);
        if (!shared_->build_error.empty()) {
            error = shared_->build_error;
            return nullptr;
        }
        std::string parse_error;
        if (!parse_chord_text(chord_text, parse_error)) {
            error = parse_error;
            return nullptr;
        }
        ++shared_->built;
        return std::make_unique<Listener>(shared_, std::string(chord_text), std::move(handler));
    }

    std::optional<PointerPosition> pointer_position() override {
        std::lock_guard lock(shared_->mutex);
        return shared_->pointer;
    }

    std::string unavailable_reason() const override { return {}; }

private:
    // One listener's thread with its queue of activations.
    struct Channel {
        std::string chord;
        std::function<void()> handler;
        std::mutex mutex;
        std::condition_variable changed;
        int requested = 0;
        int done = 0;
        bool quit = false;
        std::thread thread;

        void loop() {
            std::unique_lock lock(mutex);
            while (true) {
                // Outstanding requests still run after quit is set, and loop returns only when
                // none remain.
                changed.wait(lock, [&] { return quit || requested > done; });
                if (requested > done) {
                    // The channel mutex is released during the handler so that run_and_wait can
                    // still be entered.
                    lock.unlock();
                    if (handler) handler();
                    lock.lock();
                    ++done;
                    changed.notify_all();
                    continue;
                }
                return;
            }
        }
        void run_and_wait() {
            std::unique_lock lock(mutex);
            // A stopped channel takes no new request. A caller already waiting returns as soon as
            // quit is set, possibly before its handler has run.
            if (quit) return;
            const int ticket = ++requested;
            changed.notify_all();
            changed.wait(lock, [&] { return done >= ticket || quit; });
        }
    };

    struct Shared {
        mutable std::mutex mutex;
        std::vector<std::shared_ptr<Channel>> running;
        // The pointer starts at (0, 0). Passing nullopt to set_pointer_position makes
        // pointer_position answer empty.
        std::optional<PointerPosition> pointer = PointerPosition{0, 0};
        std::string build_error;
        std::string start_error;
        int built = 0;
    };

    class Listener final : public KeyboardListener {
    public:
        Listener(std::shared_ptr<Shared> shared, std::string chord, std::function<void()> handler)
            : shared_(std::move(shared)), channel_(std::make_shared<Channel>()) {
            channel_->chord = std::move(chord);
            channel_->handler = std::move(handler);
        }
        ~Listener() override {
            std::string ignored;
            stop(ignored);
        }
        // A start error leaves no thread, so stop and the destructor then return at once.
        bool start(std::string& error) override {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->start_error.empty()) {
                error = shared_->start_error;
                return false;
            }
            // The thread holds its own shared_ptr to the Channel, which keeps the Channel alive
            // while loop runs.
            channel_->thread = std::thread([channel = channel_] { channel->loop(); });
            shared_->running.push_back(channel_);
            return true;
        }
        // The channel is removed from running first so that no later fire picks it up. The Shared
        // lock is released before the join, so a handler still running can take it.
        bool stop(std::string&) override {
            // A channel that was never started, or was already joined, is not joinable, so
            // repeated stops succeed.
            if (!channel_->thread.joinable()) return true;
            {
                std::lock_guard lock(shared_->mutex);
                std::erase(shared_->running, channel_);
            }
            {
                std::lock_guard lock(channel_->mutex);
                channel_->quit = true;
                channel_->changed.notify_all();
            }
            channel_->thread.join();
            return true;
        }

    private:
        std::shared_ptr<Shared> shared_;
        std::shared_ptr<Channel> channel_;
    };

    std::shared_ptr<Shared> shared_;
};

}  // namespace wrenfold::platform
