// The choice of recording device and hotkey: each change is stored in the settings first and
// only then handed to the recording workflow.
#include <QComboBox>
#include <QSignalBlocker>
#include <QVariant>
#include <exception>
#include <string>

#include "app/wrenfold_client.h"
#include "foundation/config_manager.h"
#include "foundation/logger_service.h"
#include "overlay/hotkey_widget.h"

namespace wrenfold {
namespace {

const Logger& log() {
    static Logger& logger = get_logger("__main__");
    return logger;
}

}  // namespace

void wrenfoldClient::setup_device_selection() {
    try {
        device_manager_->load_config();
        refresh_device_list();
    } catch (const std::exception& error) {
        log().error(std::string("Failed to setup device selection: ") + error.what());
        device_dropdown_->addItem(QStringLiteral("Default Device"));
    }
}

void wrenfoldClient::refresh_device_list() {
    // Notifications stay on: adding the first entry makes it current, and that notification
    // is what stores the choice and moves the recorder when the first entry is the one chosen.
    device_dropdown_->clear();
    const std::vector<AudioDevice> devices = device_manager_->refresh_devices();
    if (devices.empty()) {
        device_dropdown_->addItem(QStringLiteral("No input devices found"));
        return;
    }
    // Read before any entry is added: the first entry's notification changes the selection.
    const std::optional<int> saved = device_manager_->get_selected_device_id();
    int chosen = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const AudioDevice& device = devices[i];
        device_dropdown_->addItem(QString::fromStdString(device.to_string()), device.device_id);
        if (saved && *saved == device.device_id) {
            chosen = static_cast<int>(i);
        } else if (device.is_default && !saved) {
            chosen = static_cast<int>(i);
        }
    }
    device_dropdown_->setCurrentIndex(chosen);
}

void wrenfoldClient::on_device_changed(int index) {
    if (index < 0) return;
    const QVariant data = device_dropdown_->itemData(index);
    // Entries without data stand for no device; device 0 is a real one.
    if (!data.isValid()) return;
    const int device_id = data.toInt();
    if (!device_manager_->set_selected_device(device_id)) return;
    log().info("Device changed to: " + device_dropdown_->currentText().toStdString());
    if (recording_manager_ && !recording_manager_->update_device_selection(device_id)) {
        _return_to_device_in_use();
    }
}

void wrenfoldClient::_return_to_device_in_use() {
    const std::optional<int> in_use = recording_manager_->get_current_device_id();
    const int entry = in_use ? device_dropdown_->findData(*in_use) : -1;
    if (entry < 0) return;
    log().warning("Keeping recording device " + std::to_string(*in_use));
    const QSignalBlocker blocker(device_dropdown_);
    device_dropdown_->setCurrentIndex(entry);
    // The stored choice follows, so the next start uses the device the recorder kept.
    device_manager_->set_selected_device(in_use);
}

void wrenfoldClient::on_hotkey_changed(const QString& hotkey) {
    // Noted before anything is stored: the settings store keeps a new value in memory even
    // when it cannot write the file.
    const std::string old_hotkey = config_manager_->get_hotkey();
    const std::string new_hotkey = hotkey.toStdString();
    try {
        if (!config_manager_->set_hotkey(new_hotkey)) {
            log().error("Failed to save hotkey: " + new_hotkey);
            hotkey_button_->set_hotkey(QString::fromStdString(old_hotkey));
            return;
        }
        log().info("Hotkey changed to: " + new_hotkey);
        if (recording_manager_ && !recording_manager_->update_hotkey(new_hotkey)) {
            // The listener is not armed for the new chord: a hotkey that is never heard must
            // not stay stored and shown. Arm, store and show the old one again.
            log().error("Hotkey " + new_hotkey + " cannot be used; keeping " + old_hotkey);
            recording_manager_->update_hotkey(old_hotkey);
            config_manager_->set_hotkey(old_hotkey);
            hotkey_button_->set_hotkey(QString::fromStdString(old_hotkey));
        }
    } catch (const std::exception& error) {
        log().error(std::string("Error updating hotkey: ") + error.what());
        hotkey_button_->set_hotkey(QString::fromStdString(old_hotkey));
    }
}

}  // namespace wrenfold
