// Typing throughput under X11: a worker thread types through the platform keyboard
// controller (XTEST) into a focused Qt widget of this process, and the clock stops when the
// widget has received the whole text; the text is then compared exactly. Prints characters
// per second and the spare-key remaps, whose settle pauses are the only deliberate waits.
//
// The receiver only collects the text of its key events: a QPlainTextEdit lays its paragraph
// out again at every key, which for one long paragraph costs far more than the typing itself
// (about 1,000 characters per second at 5,000 characters) and would measure Qt, not typing.
//
//   typing_bench [english-length [mixed-length]]    (needs DISPLAY; see bench/run)
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/typing.h"
#include "typing_texts.h"

namespace {

// Collects what its key presses type.
class KeySink : public QWidget {
public:
    KeySink() { setFocusPolicy(Qt::StrongFocus); }
    QString received;

protected:
    void keyPressEvent(QKeyEvent* event) override { received += event->text(); }
};

// The X11 controller's fixed pauses: 30 ms after each remap, and 500 ms between the last press
// of a spare key and its putting back.
constexpr double REMAP_SETTLE_S = 0.030;
constexpr double FINAL_SETTLE_S = 0.5;

std::u32string decode(const QString& text) {
    std::u32string out;
    for (const char32_t c : text.toUcs4()) out.push_back(c);
    return out;
}

bool run(const char* label, const std::string& text, KeySink& editor) {
    const QString expected = QString::fromStdString(text);
    const std::u32string code_points = decode(expected);
    editor.received.clear();
    QApplication::processEvents();

    std::atomic<bool> done{false};
    bool typed = false;
    std::string error;
    std::size_t remaps = 0;
    double send_seconds = 0;
    QElapsedTimer round_trip;
    round_trip.start();
    std::thread worker([&] {
        const auto start = std::chrono::steady_clock::now();
        auto facility = wrenfold::platform::create_keyboard_facility();
        auto controller = facility->make_controller(error);
        if (controller) {
            typed = controller->type(code_points, error);
            remaps = controller->remap_count();
            send_seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            controller.reset();  // puts the spare keys back (after its final settle)
        }
        done = true;
    });
    const auto wanted = expected.size();
    qint64 arrived_ms = -1;
    qint64 done_ms = -1;
    // Everything has arrived, or the sender finished and nothing more came for 5 s.
    while (true) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (arrived_ms < 0 && editor.received.size() >= wanted) arrived_ms = round_trip.elapsed();
        if (done && done_ms < 0) done_ms = round_trip.elapsed();
        if (done && (arrived_ms >= 0 || round_trip.elapsed() - done_ms > 5000)) break;
    }
    worker.join();
    if (!typed) {
        std::printf("%-8s FAILED: %s\n", label, error.c_str());
        return false;
    }
    const bool exact = editor.received == expected;
    if (!exact) {
        qsizetype at = 0;
        while (at < editor.received.size() && at < expected.size() &&
               editor.received[at] == expected[at])
            ++at;
        std::printf("%-8s first difference at UTF-16 unit %lld: expected \"%s\", received \"%s\"\n",
                    label, static_cast<long long>(at), expected.mid(at, 12).toStdString().c_str(),
                    editor.received.mid(at, 12).toStdString().c_str());
    }
    const double seconds = (arrived_ms < 0 ? round_trip.elapsed() : arrived_ms) / 1000.0;
    const double pauses = static_cast<double>(remaps) * REMAP_SETTLE_S;
    std::printf(
        "%-8s %6zu chars  %s  round trip %.3f s  %.0f chars/s  remaps %zu (%.3f s of settle)"
        "  typing without the settles %.3f s  (send %.3f s; restore wait %.3f s after)\n",
        label, code_points.size(), exact ? "exact" : "MISMATCH", seconds,
        static_cast<double>(code_points.size()) / seconds, remaps, pauses, seconds - pauses,
        send_seconds, FINAL_SETTLE_S);
    return exact;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t english_length = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    const std::size_t mixed_length = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
    QApplication app(argc, argv);
    KeySink editor;
    editor.resize(400, 300);
    editor.show();
    editor.activateWindow();
    editor.setFocus();
    QElapsedTimer wait;
    wait.start();
    while (!(editor.isActiveWindow() && editor.hasFocus()) && wait.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    if (!editor.hasFocus()) {
        std::fprintf(stderr, "typing_bench: the text field never got the keyboard focus\n");
        return 1;
    }
    bool ok = run("english", testing_texts::english_text(english_length), editor);
    ok = run("mixed", testing_texts::mixed_text(mixed_length), editor) && ok;
    return ok ? 0 : 1;
}
