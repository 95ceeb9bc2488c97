#pragma once

// The main window built for real on Qt's offscreen platform, against the loopback Supabase
// stand-in, with a table of audio devices, the fake global-hotkey facility, recorders that are
// only counted, a recorded browser and a recorded process exit.

#include <gtest/gtest.h>

#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/wrenfold_client.h"
#include "foundation/app_paths.h"
#include "foundation/config_manager.h"
#include "platform/testing/fake_hotkey.h"
#include "platform/testing/memory_credential_store.h"
#include "raw_http.h"
#include "supabase_stub.h"
#include "support/log_capture.h"
#include "support/qt_wait.h"

namespace wrenfold::testing {

using namespace std::chrono_literals;

// The machine's input devices as a table the test sets.
struct DeviceTable {
    std::vector<RawAudioDevice> devices;
    std::optional<int> default_index;
    // Runs at every enumeration, before it answers.
    std::function<void()> before_listing;
};

class TableDeviceSource final : public AudioDeviceSource {
public:
    explicit TableDeviceSource(std::shared_ptr<DeviceTable> table) : table_(std::move(table)) {}
    void load() override {}
    std::vector<RawAudioDevice> list_devices() override {
        if (table_->before_listing) table_->before_listing();
        return table_->devices;
    }
    std::optional<int> default_input_device() override { return table_->default_index; }
    std::string hostapi_name(int) override { return "ALSA"; }

private:
    std::shared_ptr<DeviceTable> table_;
};

// Arms every chord through the fake facility except one the system cannot watch.
class ChordRefusingFacility final : public platform::HotkeyFacility {
public:
    explicit ChordRefusingFacility(std::shared_ptr<platform::FakeHotkeyFacility> inner)
        : inner_(std::move(inner)) {}
    std::string refused_chord;

    std::unique_ptr<platform::KeyboardListener> build_listener(std::string_view chord_text,
                                                               std::function<void()> handler,
                                                               std::string& error) override {
        if (chord_text == refused_chord) {
            error = "this key cannot be watched";
            return nullptr;
        }
        return inner_->build_listener(chord_text, std::move(handler), error);
    }
    std::optional<platform::PointerPosition> pointer_position() override {
        return inner_->pointer_position();
    }
    std::string unavailable_reason() const override { return {}; }

private:
    std::shared_ptr<platform::FakeHotkeyFacility> inner_;
};

inline const StubUser ALICE{"6f1c2a9e-3b7d-4c1e-9a55-0d2b7e8f4a10", "alice@example.com",
                            "Alice Example"};
inline const StubUser BOB{"b0b0b0b0-1111-4222-a333-444455556666", "bob@example.com", std::nullopt};

class ClientWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings and session below the test's own HOME, not in the source tree.
        override_packaged_run(true);
        stub.add_user(ALICE);
        stub.add_user(BOB);
        callback_port = free_port();
        ASSERT_NE(callback_port, 0);
        hotkeys->refused_chord = "";
    }
    void TearDown() override {
        window.reset();
        override_packaged_run(std::nullopt);
    }

    AuthServiceOptions auth_options() {
        AuthServiceOptions o;
        o.supabase.timeouts = {2s, 5s};
        o.storage.credential_store = keyring;
        o.callback_ports = {callback_port};
        o.callback_limits.poll_interval = 50ms;
        return o;
    }

    WrenfoldClientOptions options() {
        WrenfoldClientOptions o;
        o.config.supabase_url = stub.url();
        o.config.supabase_anon_key = stub.anon_key();
        o.auth = auth_options();
        o.device_source = [this] { return std::make_unique<TableDeviceSource>(devices); };
        o.overlay.hotkey_facility = hotkeys;
        o.recording.recorder_factory = [this](std::optional<int> device) {
            if (device && device == unusable_device) throw std::runtime_error("device is busy");
            recorder_devices.push_back(device);
            return std::make_unique<StreamingRecorder>(16000, 1, device);
        };
        o.open_url = [this](const QUrl& url) {
            opened_urls.push_back(url);
            return browser_starts;
        };
        o.exit_process = [this](int status) { exits.push_back(status); };
        o.release_check.url = release_manifest_url;
        return o;
    }

    wrenfoldClient& build() {
        window = std::make_unique<wrenfoldClient>(options());
        return *window;
    }

    // Signs the user in once through a service of its own, which stores the session the way a
    // completed sign-in does; the window built next restores it.
    void store_session_of(const StubUser& user) {
        AuthService service(stub.url(), stub.anon_key(), auth_options());
        stub.set_next_sign_in(user.id);
        const AuthResult started = service.sign_in_with_google(
            [](const std::string&, const std::string&) { return AuthCallbackOutcome{}; });
        ASSERT_TRUE(started.url.has_value());
        const std::string redirect = stub.follow_authorize(*started.url);
        const AuthResult done =
            service.exchange_code_for_session(redirect.substr(redirect.find("?code=") + 6));
        ASSERT_TRUE(done.success) << done.error.value_or("");
    }

    // A value of the settings file as the window left it.
    static Json stored(std::string_view key) {
        ConfigManager reader;
        return reader.get(key, nullptr);
    }

    // The lines of the main window's logger, without time stamps (other threads log too).
    std::vector<std::string> main_lines() const {
        std::vector<std::string> lines;
        for (const std::string& line : logs.messages()) {
            if (line.find("[wrenfold.__main__]") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    LogCapture logs;
    SupabaseStub stub;
    std::uint16_t callback_port = 0;
    std::shared_ptr<platform::MemoryCredentialStore> keyring =
        std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<platform::FakeHotkeyFacility> fake_hotkeys =
        std::make_shared<platform::FakeHotkeyFacility>();
    std::shared_ptr<ChordRefusingFacility> hotkeys =
        std::make_shared<ChordRefusingFacility>(fake_hotkeys);
    std::shared_ptr<DeviceTable> devices = std::make_shared<DeviceTable>();
    std::vector<std::optional<int>> recorder_devices;  // every recorder made, in order
    std::optional<int> unusable_device;                // no recorder can be made on it
    std::vector<QUrl> opened_urls;
    bool browser_starts = true;
    std::vector<int> exits;
    // The release check stays on this machine: nothing listens here, so it fails at once unless
    // a test serves a manifest.
    std::string release_manifest_url = "http://127.0.0.1:1/releases/wrenfold-release.json";
    std::unique_ptr<wrenfoldClient> window;
};

}  // namespace wrenfold::testing
