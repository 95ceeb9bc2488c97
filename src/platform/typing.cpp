/*
 * Supplies the fallback keyboard facility that can never type. It keeps a provider name and a
 * reason, reports that reason as its unavailability, and refuses every controller request with the
 * same reason. The factory at the end is the only way to get one, and it returns the object
 * through the KeyboardFacility interface.
 */
#include "platform/typing.h"

#include <utility>

namespace wrenfold::platform {

namespace {

class UnavailableKeyboardFacility final : public KeyboardFacility {
public:
    UnavailableKeyboardFacility(std::string name, std::string reason)
        : _name(std::move(name)), _reason(std::move(reason)) {}

    std::string unavailable_reason() const override { return _reason; }
    std::string name() const override { return _name; }
    std::unique_ptr<KeyboardController> make_controller(std::string& error) override {
        error = _reason;
        return nullptr;
    }

private:
    std::string _name;
    std::string _reason;
};

}  // namespace

std::unique_ptr<KeyboardFacility> create_unavailable_keyboard_facility(std::string name,
                                                                       std::string reason) {
    return std::make_unique<UnavailableKeyboardFacility>(std::move(name), std::move(reason));
}

}  // namespace wrenfold::platform
