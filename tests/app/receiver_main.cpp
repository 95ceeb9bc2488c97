// The window that typed text should reach in a program test: a text field in a process of its
// own, as a user's editor would be.
//   wrenfold_test_receiver --dump PATH
// After every change of the field, PATH holds its whole text (UTF-8) and PATH.times gets one
// more line "<CLOCK_MONOTONIC ns> <length in UTF-16 units>", so a benchmark can read when text
// arrived on the same clock as its own. PATH.focus holds "1" while the field has the keyboard
// focus in the active window, else "0". Every file is replaced whole, never seen half written.
#include <time.h>

#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QString>
#include <cstdio>

namespace {

void write_whole(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(bytes);
        file.commit();
    }
}

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--dump"));
    if (at < 0 || at + 1 >= args.size()) {
        std::fprintf(stderr, "usage: wrenfold_test_receiver --dump PATH\n");
        return 2;
    }
    const QString dump = args[at + 1];

    QPlainTextEdit editor;
    editor.setWindowTitle(QStringLiteral("Wrenfold test receiver"));
    editor.resize(600, 200);

    QFile times(dump + QStringLiteral(".times"));
    if (!times.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) return 1;
    QObject::connect(&editor, &QPlainTextEdit::textChanged, [&] {
        const long long now = monotonic_ns();
        const QString text = editor.toPlainText();
        times.write(QByteArray::number(now) + ' ' + QByteArray::number(text.size()) + '\n');
        write_whole(dump, text.toUtf8());
    });
    QString focus_state;
    const auto report_focus = [&] {
        const QString state = editor.hasFocus() && editor.isActiveWindow() ? "1" : "0";
        if (state == focus_state) return;
        focus_state = state;
        write_whole(dump + QStringLiteral(".focus"), state.toUtf8());
    };
    QObject::connect(&app, &QApplication::focusChanged, &editor, report_focus);
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &editor, report_focus);

    write_whole(dump, QByteArray());
    report_focus();
    editor.show();
    editor.activateWindow();
    editor.setFocus();
    return app.exec();
}
