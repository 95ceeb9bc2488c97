// A keyboard facility for unit tests: it sends no key event and records what it was asked to
// type, so code above the platform layer can be tested without a display.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/typing.h"

namespace wrenfold::platform {

class RecordingKeyboard : public std::enable_shared_from_this<RecordingKeyboard> {
public:
    static std::shared_ptr<RecordingKeyboard> create();

    // A facility that records into this object; make as many as the code under test asks for.
    std::unique_ptr<KeyboardFacility> facility();

    // Every type() call of every controller, in order.
    std::vector<std::u32string> typed_calls() const;
    // The typed calls joined.
    std::u32string typed_text() const;
    std::size_t facilities_made() const;
    std::size_t controllers_made() const;

    // From now on facilities report themselves missing for `reason`.
    void set_unavailable(std::string reason);
    // The controller fails with `error` when asked to type beyond `characters` characters in
    // total; what came before is recorded.
    void fail_after(std::size_t characters, std::string error);
    // Called on the typing thread at every type() call, before it is recorded.
    void set_on_type(std::function<void(std::u32string_view)> hook);

    // Used by the facility and controller; not for tests.
    bool _record(std::u32string_view text, std::string& error);
    void _count_controller();
    std::optional<std::string> _unavailable_reason() const;

private:
    RecordingKeyboard() = default;

    mutable std::mutex _mutex;
    std::vector<std::u32string> _calls;
    std::size_t _typed_characters = 0;
    std::size_t _facilities = 0;
    std::size_t _controllers = 0;
    std::optional<std::string> _unavailable;
    std::optional<std::size_t> _fail_after;
    std::string _fail_error;
    std::function<void(std::u32string_view)> _on_type;
};

namespace recording_keyboard_detail {

class RecordingController final : public KeyboardController {
public:
    explicit RecordingController(std::shared_ptr<RecordingKeyboard> owner)
        : _owner(std::move(owner)) {}
    bool type(std::u32string_view text, std::string& error) override {
        return _owner->_record(text, error);
    }

private:
    std::shared_ptr<RecordingKeyboard> _owner;
};

class RecordingFacility final : public KeyboardFacility {
public:
    explicit RecordingFacility(std::shared_ptr<RecordingKeyboard> owner)
        : _owner(std::move(owner)) {}
    std::string unavailable_reason() const override {
        return _owner->_unavailable_reason().value_or(std::string());
    }
    std::string name() const override { return "recording-keyboard"; }
    std::unique_ptr<KeyboardController> make_controller(std::string& error) override {
        if (auto reason = _owner->_unavailable_reason()) {
            error = *reason;
            return nullptr;
        }
        _owner->_count_controller();
        return std::make_unique<RecordingController>(_owner);
    }

private:
    std::shared_ptr<RecordingKeyboard> _owner;
};

}  // namespace recording_keyboard_detail

inline std::shared_ptr<RecordingKeyboard> RecordingKeyboard::create() {
    return std::shared_ptr<RecordingKeyboard>(new RecordingKeyboard());
}

inline std::unique_ptr<KeyboardFacility> RecordingKeyboard::facility() {
    {
        std::lock_guard lock(_mutex);
        ++_facilities;
    }
    return std::make_unique<recording_keyboard_detail::RecordingFacility>(shared_from_this());
}

inline std::vector<std::u32string> RecordingKeyboard::typed_calls() const {
    std::lock_guard lock(_mutex);
    return _calls;
}

inline std::u32string RecordingKeyboard::typed_text() const {
    std::lock_guard lock(_mutex);
    std::u32string all;
    for (const auto& call : _calls) all += call;
    return all;
}

inline std::size_t RecordingKeyboard::facilities_made() const {
    std::lock_guard lock(_mutex);
    return _facilities;
}

inline std::size_t RecordingKeyboard::controllers_made() const {
    std::lock_guard lock(_mutex);
    return _controllers;
}

inline void RecordingKeyboard::set_unavailable(std::string reason) {
    std::lock_guard lock(_mutex);
    _unavailable = std::move(reason);
}

inline void RecordingKeyboard::fail_after(std::size_t characters, std::string error) {
    std::lock_guard lock(_mutex);
    _fail_after = characters;
    _fail_error = std::move(error);
}

inline void RecordingKeyboard::set_on_type(std::function<void(std::u32string_view)> hook) {
    std::lock_guard lock(_mutex);
    _on_type = std::move(hook);
}

inline bool RecordingKeyboard::_record(std::u32string_view text, std::string& error) {
    std::function<void(std::u32string_view)> hook;
    {
        std::lock_guard lock(_mutex);
        hook = _on_type;
    }
    if (hook) hook(text);
    std::lock_guard lock(_mutex);
    if (_fail_after && _typed_characters + text.size() > *_fail_after) {
        const std::size_t room = *_fail_after - _typed_characters;
        _calls.emplace_back(text.substr(0, room));
        _typed_characters += room;
        error = _fail_error;
        return false;
    }
    _calls.emplace_back(text);
    _typed_characters += text.size();
    return true;
}

inline void RecordingKeyboard::_count_controller() {
    std::lock_guard lock(_mutex);
    ++_controllers;
}

inline std::optional<std::string> RecordingKeyboard::_unavailable_reason() const {
    std::lock_guard lock(_mutex);
    return _unavailable;
}

}  // namespace wrenfold::platform
