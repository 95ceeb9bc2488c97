#include "app/mandatory_update.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QUrl>

#include "foundation/config.h"
#include "foundation/logger_service.h"

namespace wrenfold {
namespace {

const Logger& log() {
    static Logger& logger = get_logger("__main__");
    return logger;
}

// The release's address when it is an https URL with a host, else the maker's web site: the
// manifest is data from a server, and the browser must never be handed a script or local file.
QUrl download_address(const std::string& release_url) {
    if (!release_url.empty()) {
        const QUrl url(QString::fromStdString(release_url), QUrl::StrictMode);
        if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()) {
            return url;
        }
        log().warning("The release's download address is not an https URL; opening " +
                      std::string(WEBSITE_URL) + " instead");
    }
    return QUrl(QString::fromUtf8(WEBSITE_URL.data(), static_cast<qsizetype>(WEBSITE_URL.size())));
}

void show_box(QWidget* parent, const UpdateInfo& info, const MandatoryUpdateOptions& options) {
    QMessageBox box(parent);
    box.setWindowTitle(QStringLiteral("Mandatory Update Required"));
    // The version and notes come from a server: never interpreted as rich text.
    box.setTextFormat(Qt::PlainText);
    box.setText(QStringLiteral("New version available: ") + QString::fromStdString(info.version));
    box.setInformativeText(mandatory_update_text(info.notes));
    // setTextFormat reaches only the main label; the informative label would guess the format
    // and render markup in the notes.
    for (QLabel* label : box.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    box.setIcon(QMessageBox::Warning);
    box.addButton(QStringLiteral("Download and Close Wrenfold"), QMessageBox::AcceptRole);
    box.setStandardButtons(QMessageBox::NoButton);
    // Which way the box was left is not examined: every way leads to the update.
    if (options.run_box) {
        options.run_box(box);
    } else {
        box.exec();
    }
}

}  // namespace

QString mandatory_update_text(const std::vector<std::string>& notes) {
    QString text = QStringLiteral(
        "A new version is available and must be installed to continue using Wrenfold.\n\n");
    if (!notes.empty()) {
        text += QStringLiteral("What's new:\n");
        for (const std::string& note : notes) {
            text += QStringLiteral("\u2022 ") + QString::fromStdString(note) + QLatin1Char('\n');
        }
    }
    return text;
}

void check_for_version_update(QWidget* parent, const MandatoryUpdateOptions& options,
                              const std::function<void()>& quit_application) {
    const std::string current(APP_VERSION);
    try {
        log().info("Checking for updates... Current version: " + current);
        const std::optional<UpdateInfo> info = check_for_updates(current, options.release_check);
        if (!info) {
            log().info("You are using the latest version: " + current);
            return;
        }
        log().warning("Mandatory update required: " + info->version + " (current: " + current +
                      ")");
        show_box(parent, *info, options);
        const QUrl address = download_address(info->url);
        log().info("Opening download URL: " + address.toString().toStdString());
        if (options.open_url) {
            options.open_url(address);
        } else {
            QDesktopServices::openUrl(address);
        }
        log().info("Closing application due to mandatory update");
        quit_application();
    } catch (const std::exception& e) {
        log().error(std::string("Error checking for version update: ") + e.what());
    }
}

}  // namespace wrenfold
