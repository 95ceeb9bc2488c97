// The mandatory update: when the maker's web site names a newer release, a modal box announces
// it, then the download address is opened in the browser and the client shuts down.
#pragma once

#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "app/version_checker.h"

class QMessageBox;
class QUrl;
class QWidget;

namespace wrenfold {

struct MandatoryUpdateOptions {
    ReleaseCheckOptions release_check;
    // Runs the modal box; empty means its exec(). Tests answer the box here.
    std::function<void(QMessageBox& box)> run_box;
    // Opens an address in the default browser; empty means QDesktopServices::openUrl.
    std::function<void(const QUrl& address)> open_url;
};

// The box's informative text: the notice, a blank line, and "What's new:" with one bullet line
// per note when there are notes.
QString mandatory_update_text(const std::vector<std::string>& notes);

// Checks for a newer release and, when there is one, shows the box on `parent`, opens the
// download address and calls `quit_application`, which ends the process. Returns when this
// version is up to date or the check failed; every failure is logged, none is thrown.
// The release names its download address, but only an https address is opened: anything else
// (javascript:, file:, plain http) is logged and the maker's web site is opened instead.
void check_for_version_update(QWidget* parent, const MandatoryUpdateOptions& options,
                              const std::function<void()>& quit_application);

}  // namespace wrenfold
