#include "app/wrenfold_client.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTextLayout>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <utility>

#include "app/client_startup.h"
#include "app/mandatory_update.h"
#include "foundation/config_manager.h"
#include "foundation/logger_service.h"
#include "overlay/hotkey_widget.h"

namespace wrenfold {
namespace {

const Logger& log() {
    static Logger& logger = get_logger("__main__");
    return logger;
}

// The overlay is centred under the window as if it were this wide.
constexpr int OVERLAY_CENTRING_WIDTH = 150;
constexpr int OVERLAY_GAP = 20;
constexpr int TRANSCRIPTION_LOG_CODE_POINTS = 50;

const QString SECTION_LABEL_SHEET =
    QStringLiteral("font-size: 14px; font-weight: bold; margin-top: 10px;");

// Integer division rounded towards negative infinity (a screen narrower than the window gives
// -1, not 0).
int floor_half(int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

QLabel* centred_label(const QString& text, const QString& style_sheet = {}) {
    auto* label = new QLabel(text);
    if (!style_sheet.isEmpty()) label->setStyleSheet(style_sheet);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// The status line. Its texts come from the sign-in service and can be long (an error with a
// file path, a sign-in address): each fits the width the window gives it, wrapped between words
// and, where a word is longer than a line, inside it. Its width never comes from its text, so
// no message widens the window.
class StatusLabel final : public QLabel {
public:
    explicit StatusLabel(const QString& text) : QLabel(text) {
        setAlignment(Qt::AlignCenter);
        setTextFormat(Qt::PlainText);
        QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        const QMargins margins = contentsMargins();
        return lay_out(width - margins.left() - margins.right()).height() + margins.top() +
               margins.bottom();
    }
    QSize sizeHint() const override { return {0, heightForWidth(width())}; }
    // One line: the window makes room for more itself, and takes it back.
    QSize minimumSizeHint() const override {
        const QMargins margins = contentsMargins();
        return {0, fontMetrics().height() + margins.top() + margins.bottom()};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        const QRect area = contentsRect();
        QTextLayout layout;
        const QSizeF size = lay_out(area.width(), &layout);
        const qreal top = area.top() + std::max<qreal>(0, (area.height() - size.height()) / 2);
        layout.draw(&painter, QPointF(area.left(), top));
    }

private:
    // Lays the text out in lines of `width` (into `target` when given); answers its size.
    QSizeF lay_out(int width, QTextLayout* target = nullptr) const {
        QTextLayout own;
        QTextLayout& layout = target ? *target : own;
        QString text = this->text();
        text.replace(QLatin1Char('\n'), QChar::LineSeparator);
        layout.setText(text);
        layout.setFont(font());
        QTextOption option(Qt::AlignHCenter);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        const qreal line_width = std::max(1, width);
        qreal height = 0;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(line_width);
            line.setPosition(QPointF(0, height));
            height += line.height();
        }
        layout.endLayout();
        if (text.isEmpty()) height = fontMetrics().height();
        return {line_width, std::ceil(height)};
    }
};

// A stretch, the widget, a stretch: the widget centred at its own width.
QHBoxLayout* centred_row(QWidget* widget) {
    auto* row = new QHBoxLayout();
    row->addStretch();
    row->addWidget(widget);
    row->addStretch();
    return row;
}

}  // namespace

QRect main_window_geometry(const QRect& available) {
    return QRect(floor_half(available.width() - MAIN_WINDOW_WIDTH),
                 floor_half(available.height() - MAIN_WINDOW_HEIGHT), MAIN_WINDOW_WIDTH,
                 MAIN_WINDOW_HEIGHT);
}

QPoint overlay_position(const QRect& main_window) {
    return QPoint(main_window.x() + floor_half(main_window.width() - OVERLAY_CENTRING_WIDTH),
                  main_window.y() + main_window.height() + OVERLAY_GAP);
}

wrenfoldClient::wrenfoldClient(WrenfoldClientOptions options)
    : QMainWindow(nullptr), options_(std::move(options)) {
    qRegisterMetaType<AuthResult>();
    auth_service_ = std::make_unique<AuthService>(std::string(options_.config.supabase_url),
                                                  std::string(options_.config.supabase_anon_key),
                                                  options_.auth);
    config_manager_ = std::make_unique<ConfigManager>();
    device_manager_ = std::make_unique<DeviceManager>(
        config_manager_.get(), options_.device_source ? options_.device_source() : nullptr);
    init_ui();
    create_indicator();
    system_tray_ = std::make_unique<SystemTray>(
        this, QString::fromUtf8(APP_VERSION.data(), static_cast<int>(APP_VERSION.size())),
        app_icon_);
    // Emitted on the callback server's thread: queued to this window's (the GUI) thread.
    connect(this, &wrenfoldClient::auth_completed, this, &wrenfoldClient::process_auth_result);
    connect(this, &wrenfoldClient::sign_in_timed_out, this,
            &wrenfoldClient::process_sign_in_timeout);
    check_existing_session();
    check_for_version_update();
    setup_device_selection();
}

wrenfoldClient::~wrenfoldClient() = default;

void wrenfoldClient::init_ui() {
    setWindowTitle(QStringLiteral("Wrenfold - ") +
                   QString::fromUtf8(APP_VERSION.data(), static_cast<int>(APP_VERSION.size())));
    app_icon_ = load_app_icon();
    setWindowIcon(app_icon_);
    setStyleSheet(
        QStringLiteral("QMainWindow { background-color: palette(window); } "
                       "QLabel { color: palette(window-text); }"));

    QRect available;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        available = screen->availableGeometry();
    }
    setGeometry(main_window_geometry(available));

    auto* central_widget = new QWidget(this);
    setCentralWidget(central_widget);
    auto* layout = new QVBoxLayout(central_widget);
    layout->setAlignment(Qt::AlignCenter);

    // The greeting and the status line can show what the identity provider or the service
    // sent (a name, an error text): plain text only.
    title_label_ = centred_label(QStringLiteral("Wrenfold"),
                                 QStringLiteral("font-size: 16px; font-weight: bold;"));
    title_label_->setTextFormat(Qt::PlainText);
    layout->addWidget(title_label_);

    login_button_ = new QPushButton(QStringLiteral("Login with Google"));
    login_button_->setMaximumWidth(200);
    connect(login_button_, &QPushButton::clicked, this, &wrenfoldClient::handle_login);
    layout->addLayout(centred_row(login_button_));

    status_label_ = new StatusLabel(QStringLiteral("Not authenticated"));
    layout->addWidget(status_label_);
    // Shown only when no browser could be started: the whole address, to select and copy.
    sign_in_address_ = new QLineEdit();
    sign_in_address_->setReadOnly(true);
    sign_in_address_->setFixedWidth(400);
    sign_in_address_->setAccessibleName(QStringLiteral("Sign-in address"));
    sign_in_address_->hide();
    layout->addLayout(centred_row(sign_in_address_));

    auto* device_layout = new QVBoxLayout();
    device_layout->addWidget(
        centred_label(QStringLiteral("Recording Device:"), SECTION_LABEL_SHEET));
    device_dropdown_ = new QComboBox();
    device_dropdown_->setMaximumWidth(400);
    connect(device_dropdown_, &QComboBox::currentIndexChanged, this,
            &wrenfoldClient::on_device_changed);
    device_layout->addLayout(centred_row(device_dropdown_));
    layout->addLayout(device_layout);

    auto* hotkey_layout = new QVBoxLayout();
    hotkey_layout->addWidget(
        centred_label(QStringLiteral("Recording Hotkey:"), SECTION_LABEL_SHEET));
    const QString current_hotkey = QString::fromStdString(config_manager_->get_hotkey());
    hotkey_button_ = new HotkeyButton(current_hotkey);
    connect(hotkey_button_, &HotkeyButton::hotkey_changed, this,
            &wrenfoldClient::on_hotkey_changed);
    hotkey_layout->addLayout(centred_row(hotkey_button_));
    QLabel* help_text =
        centred_label(QStringLiteral("Click the button above and press a key combination.\n"
                                     "Supports F1-F12 keys or Ctrl/Alt + key combinations."),
                      QStringLiteral("font-size: 10px; color: palette(dark); margin-top: 5px;"));
    help_text->setWordWrap(true);
    hotkey_layout->addWidget(help_text);
    layout->addLayout(hotkey_layout);
}

void wrenfoldClient::create_indicator() {
    // The window has not been shown: its geometry is the rectangle init_ui set.
    const QPoint overlay_at = overlay_position(geometry());
    const QString configured_hotkey = QString::fromStdString(config_manager_->get_hotkey());
    indicator_ = std::make_unique<OverlayWindow>(configured_hotkey, options_.overlay);
    indicator_->move(overlay_at);
    indicator_->show();

    // Before any saved device is loaded: the system's default input device.
    const std::optional<int> device_id = device_manager_->get_effective_device_id();
    recording_manager_ = std::make_unique<RecordingManager>(
        *indicator_, *auth_service_, [this] { show_window(); }, std::string(APP_VERSION),
        get_backend_url(options_.config),
        [this](const std::string& text) { on_transcription_complete(text); }, device_id,
        options_.recording);
}

void wrenfoldClient::on_transcription_complete(const std::string& transcription) {
    const QString text = QString::fromStdString(transcription);
    QString head;
    int code_points = 0;
    for (qsizetype i = 0; i < text.size() && code_points < TRANSCRIPTION_LOG_CODE_POINTS; ++i) {
        head.append(text[i]);
        // A surrogate pair is one code point: take its second half with it.
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            head.append(text[++i]);
        }
        ++code_points;
    }
    log().info("Transcription completed: " + head.toStdString() + "...");
}

// The release check at start: a newer release ends the client here, through its box.
void wrenfoldClient::check_for_version_update() {
    MandatoryUpdateOptions update;
    update.release_check = options_.release_check;
    if (options_.run_message_box) {
        update.run_box = [this](QMessageBox& box) { options_.run_message_box(box); };
    }
    update.open_url = [this](const QUrl& address) { _open_url(address); };
    wrenfold::check_for_version_update(this, update, [this] { quit_application(); });
}

void wrenfoldClient::show_window() {
    show();
    raise();
    activateWindow();
}

void wrenfoldClient::quit_application() {
    if (shutting_down_) return;
    shutting_down_ = true;
    log().info("🚪 Initiating application shutdown...");
    if (recording_manager_) {
        log().debug("Cleaning up recording manager...");
        recording_manager_->cleanup();
    }
    if (indicator_) {
        log().debug("Closing overlay window...");
        indicator_->close();
    }
    if (system_tray_) {
        log().debug("Hiding system tray...");
        system_tray_->hide();
    }
    log().info("✅ Cleanup completed, forcing application exit...");
    QCoreApplication::quit();
    if (!options_.exit_process) end_process_now(0);
    options_.exit_process(0);
}

void wrenfoldClient::closeEvent(QCloseEvent* event) {
    if (shutting_down_) {
        // The application's quit closes every window; the client is ending anyway.
        event->accept();
        return;
    }
    event->ignore();
    hide();
    if (system_tray_ && system_tray_->is_visible()) {
        system_tray_->show_message(QStringLiteral("Wrenfold"),
                                   QStringLiteral("Wrenfold is still running in the system tray, "
                                                  "press the hotkey to start recording."));
        return;
    }
    // Without a tray icon a hidden window could neither be brought back nor the client ended.
    log().info("No system tray icon is visible - closing the main window ends Wrenfold");
    quit_application();
}

bool wrenfoldClient::_open_url(const QUrl& url) {
    return options_.open_url ? options_.open_url(url) : QDesktopServices::openUrl(url);
}

}  // namespace wrenfold
