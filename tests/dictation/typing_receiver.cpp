// A text field in a process of its own, for the typing tests and the typing benchmark: a
// receiver inside the typing process would hide how far a real one lags.
//
//   typing_receiver [--keys]
//
// Shows a QPlainTextEdit (with --keys: a bare widget that only collects the text of its key
// events and so keeps pace with fast typing), takes the keyboard focus and prints "ready".
// Then reads commands from standard input, one per line, and answers each with one line:
//   text               the text received so far, UTF-8 as hex digits
//   clipboard          the clipboard's text, the same way
//   set-clipboard HEX  puts that text on the clipboard; answers "ok"
//   quit               ends the program
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <string>

namespace {

class KeySink : public QWidget {
public:
    KeySink() { setFocusPolicy(Qt::StrongFocus); }
    QString received;

protected:
    void keyPressEvent(QKeyEvent* event) override { received += event->text(); }
};

void answer(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const bool keys_only = argc > 1 && std::string(argv[1]) == "--keys";
    QPlainTextEdit editor;
    KeySink sink;
    QWidget* field = keys_only ? static_cast<QWidget*>(&sink) : &editor;
    const auto received = [&] { return keys_only ? sink.received : editor.toPlainText(); };
    field->resize(700, 400);
    field->show();
    field->activateWindow();
    field->setFocus();

    QTimer focus_wait;
    QObject::connect(&focus_wait, &QTimer::timeout, [&] {
        if (!field->isActiveWindow() || !field->hasFocus()) return;
        focus_wait.stop();
        answer("ready");
    });
    focus_wait.start(5);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            QApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const QByteArray line = QByteArray::fromStdString(pending.substr(0, end));
            pending.erase(0, end + 1);
            if (line == "text") {
                answer(received().toUtf8().toHex());
            } else if (line == "clipboard") {
                answer(QApplication::clipboard()->text().toUtf8().toHex());
            } else if (line.startsWith("set-clipboard ")) {
                QApplication::clipboard()->setText(
                    QString::fromUtf8(QByteArray::fromHex(line.mid(14))));
                answer("ok");
            } else if (line == "quit") {
                QApplication::quit();
            } else {
                answer("unknown command");
            }
        }
    });
    return QApplication::exec();
}
