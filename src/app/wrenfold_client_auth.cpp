// The main window's side of signing in and out: the login button, the browser, the result of
// the sign-in carried from the callback server's thread, and the two looks of the window.
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <algorithm>
#include <exception>

#include "app/wrenfold_client.h"

namespace wrenfold {
namespace {

const QString SIGNED_IN_BUTTON_SHEET = QStringLiteral(
    "QPushButton { background-color: #DC2626; color: white; border: none; padding: 8px 16px; "
    "border-radius: 4px; } QPushButton:hover { background-color: #B91C1C; }");
const QString SIGNED_OUT_BUTTON_SHEET = QStringLiteral(
    "QPushButton { background-color: #4285F4; color: white; border: none; padding: 8px 16px; "
    "border-radius: 4px; } QPushButton:hover { background-color: #3367D6; }");

// The error the page and the window get for a sign-in that completed without a user.
constexpr const char* NO_USER_ERROR = "The sign-in did not return a user";

const QString SIGN_IN_TIMED_OUT_STATUS = QStringLiteral(
    "The sign-in was not completed in time. Press \"Login with Google\" to start "
    "it again.");

QString text_of(const std::string& text) { return QString::fromStdString(text); }

// The greeting's name: the identity provider's full name when it sent one (even an empty one),
// otherwise the e-mail text.
QString display_name_of(const AuthUser& user, const QString& email_text) {
    if (user.user_metadata.is_object()) {
        const auto found = user.user_metadata.find("full_name");
        if (found != user.user_metadata.end() && found->is_string()) {
            return text_of(found->get<std::string>());
        }
    }
    return email_text;
}

}  // namespace

void wrenfoldClient::_set_status(const QString& text) {
    sign_in_address_->hide();
    sign_in_address_->clear();
    status_label_->setText(text);
    _fit_height();
}

void wrenfoldClient::_fit_height() {
    // The central widget is all the window holds, and spans its width.
    QLayout* layout = centralWidget()->layout();
    layout->invalidate();
    const int needed = layout->totalHeightForWidth(width());
    // A height the user chose since then stays as it is.
    if (status_growth_ && height() != status_growth_->second) status_growth_.reset();
    if (needed > height()) {
        const int before = status_growth_ ? status_growth_->first : height();
        resize(width(), needed);
        status_growth_.emplace(before, height());
    } else if (status_growth_) {
        resize(width(), std::max(needed, status_growth_->first));
        if (height() <= status_growth_->first) {
            status_growth_.reset();
        } else {
            status_growth_->second = height();
        }
    }
}

void wrenfoldClient::handle_login() {
    // One press never both signs out and starts a sign-in; the service, not the caption,
    // says which one it is.
    if (auth_service_->is_authenticated()) {
        handle_logout();
        return;
    }
    try {
        const AuthResult result = auth_service_->sign_in_with_google(
            [this](const std::string& code_or_token, const std::string& refresh_token) {
                return on_auth_callback(code_or_token, refresh_token);
            },
            [this] { emit sign_in_timed_out(); });
        if (!result.success) {
            _set_status(QStringLiteral("Login failed: ") + text_of(result.error.value_or("")));
            return;
        }
        const QString url = text_of(result.url.value_or(""));
        if (_open_url(QUrl(url))) {
            _set_status(QStringLiteral("Opening browser for authentication..."));
            return;
        }
        // No browser could be started: the user can still sign in by hand, and the callback
        // server is waiting for the result.
        _set_status(
            QStringLiteral("Could not open a web browser. To sign in, open this "
                           "address in your browser:"));
        sign_in_address_->setText(url);
        sign_in_address_->setCursorPosition(0);
        sign_in_address_->show();
    } catch (const std::exception& error) {
        _set_status(QStringLiteral("Error: ") + QString::fromUtf8(error.what()));
    }
}

void wrenfoldClient::handle_logout() {
    try {
        const AuthResult result = auth_service_->sign_out();
        // The look follows whether the service still has a user, whatever it answered.
        if (auth_service_->is_authenticated()) {
            if (!result.success) {
                _set_status(QStringLiteral("Logout failed: ") + text_of(result.error.value_or("")));
            }
            return;
        }
        update_ui_for_auth_state(false);
        // Signed out, but not cleanly (the stored session stayed on disk): the service's text
        // says both.
        if (!result.success) _set_status(text_of(result.error.value_or("")));
    } catch (const std::exception& error) {
        _set_status(QStringLiteral("Error: ") + QString::fromUtf8(error.what()));
    }
}

AuthCallbackOutcome wrenfoldClient::on_auth_callback(const std::string& code_or_token,
                                                     const std::string& refresh_token) {
    // An empty refresh token counts as none: the argument is then an authorization code.
    const AuthResult result =
        refresh_token.empty() ? auth_service_->exchange_code_for_session(code_or_token)
                              : auth_service_->handle_auth_callback(code_or_token, refresh_token);
    emit auth_completed(result);
    if (result.success && result.user) return {true, {}};
    return {false, result.success ? NO_USER_ERROR : result.error.value_or("")};
}

void wrenfoldClient::process_auth_result(const AuthResult& result) {
    if (result.success && result.user) {
        update_ui_for_auth_state(true, result.user);
        return;
    }
    // A sign-in that reports success without a user signed nobody in.
    const std::string error = result.success ? NO_USER_ERROR : result.error.value_or("");
    _set_status(QStringLiteral("Authentication failed: ") + text_of(error));
}

void wrenfoldClient::process_sign_in_timeout() {
    // Queued: a press since then may have started a new attempt (or a sign-in completed).
    if (auth_service_->is_authenticated() || auth_service_->has_pending_sign_in()) return;
    update_ui_for_auth_state(false);
    _set_status(SIGN_IN_TIMED_OUT_STATUS);
}

void wrenfoldClient::check_existing_session() {
    std::optional<AuthUser> user = auth_service_->get_current_user();
    // Offline at start: the check failed, but the restored session still signs the user in
    // (dictation works and the button signs out), so show that user.
    if (!user && auth_service_->is_authenticated()) user = auth_service_->current_user();
    update_ui_for_auth_state(user.has_value(), user);
}

void wrenfoldClient::update_ui_for_auth_state(bool authenticated,
                                              const std::optional<AuthUser>& user) {
    if (authenticated && user) {
        const QString email_text = user->email ? text_of(*user->email) : QStringLiteral("Unknown");
        const QString display_name = display_name_of(*user, email_text);
        title_label_->setText(QStringLiteral("Thanks for using Wrenfold, ") + display_name +
                              QStringLiteral("!"));
        login_button_->setText(QStringLiteral("Logout"));
        login_button_->setStyleSheet(SIGNED_IN_BUTTON_SHEET);
        _set_status(QStringLiteral("Logged in as: ") + email_text);
        auth_service_->update_app_activity(user, APP_VERSION);
        return;
    }
    title_label_->setText(QStringLiteral("Thanks for downloading Wrenfold!"));
    login_button_->setText(QStringLiteral("Login with Google"));
    login_button_->setStyleSheet(SIGNED_OUT_BUTTON_SHEET);
    _set_status(QString());
}

}  // namespace wrenfold
