// One dictation end to end: two presses on a real overlay, a recorder double, the worker's
// request to a loopback stand-in of the backend, the reply's effect on the overlay, the typing
// and the transcription callback.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "dictation/recording_manager.h"
#include "foundation/config.h"
#include "overlay/overlay_window.h"
#include "recording_test_support.h"
#include "support/log_capture.h"
#include "transcription_stand_in.h"

namespace wrenfold::testing {
namespace {

using namespace std::chrono_literals;

// The request's bearer token, which must never appear in the log.
const std::string TOKEN = "tok.en-123";

class TranscriptionWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        overlay = make_test_overlay();
        // 48000 frames give the "3.0" duration that the request must carry.
        journal.audio = recording_of_frames(48000);  // 3 s
        auth.set_token(TOKEN);
    }

    void TearDown() override {
        // Workers use the overlay and the doubles until they end.
        if (manager) {
            // Destroying the manager while a worker still runs would leave that worker using the
            // overlay and the doubles.
            EXPECT_TRUE(wait_until([&] { return manager->workers_in_flight() == 0; }, 20s));
        }
        manager.reset();
    }

    // `typer` empty: the program's own type_text.
    RecordingManager& build(std::optional<bool> typing_result = true,
                            HttpTimeouts timeouts = {5s, 5s}) {
        RecordingManager::Options options;
        options.recorder_factory = [this](std::optional<int> id) {
            return std::make_unique<FakeRecorder>(journal, id);
        };
        options.request_timeouts = timeouts;
        if (typing_result) {
            // typed is shared with typed_texts() and is guarded by mutex on both sides.
            options.type_text = [this, result = *typing_result](const std::string& text) {
                std::lock_guard lock(mutex);
                typed.push_back(text);
                return result;
            };
        }
        manager = std::make_unique<RecordingManager>(
            *overlay, auth, [] {}, std::string(APP_VERSION), stand_in.base_url() + "/",
            [this](const std::string& text) {
                // on_gui_thread stays true only if every callback runs on the application's main
                // thread.
                on_gui_thread = on_gui_thread && QThread::currentThread() == qApp->thread();
                callbacks.push_back(text);
            },
            std::nullopt, options);
        return *manager;
    }

    // The first press starts a recording and the second stops it. Flushing events after each lets
    // the manager handle one press before the next arrives.
    void dictate() {
        if (overlay->current_state() != OverlayState::READY)
            overlay->set_state(OverlayState::READY);
        emit overlay->hotkey_pressed(10, 10);
        flush_events();
        emit overlay->hotkey_pressed(10, 10);
        flush_events();
    }

    // Returns true as soon as the overlay leaves "Transcribing...", or false after 20 s.
    bool wait_for_text_change() {
        return wait_until([&] { return overlay->text() != QStringLiteral("Transcribing..."); },
                          20s);
    }

    std::vector<std::string> typed_texts() {
        std::lock_guard lock(mutex);
        return typed;
    }

    // Declared before the manager, so it is destroyed after it and still answers any request a
    // worker is making.
    TranscriptionStandIn stand_in{TOKEN, "Wrenfold-Client/" + std::string(APP_VERSION)};
    std::unique_ptr<OverlayWindow> overlay;
    LogCapture log;
    RecorderJournal journal;
    FakeAuth auth;
    std::mutex mutex;
    std::vector<std::string> typed;
    std::vector<std::string> callbacks;
    bool on_gui_thread = true;
    std::unique_ptr<RecordingManager> manager;
};

// One backend reply and everything the program must do with it: the overlay text, what is typed
// and passed to the callback, and the log lines.
struct ReplyCase {
    const char* name;
    StandInReply reply;
    // The overlay's text afterwards; "{url}" stands for the request address.
    std::string overlay_text;
    std::optional<std::string> typed;  // also what the callback receives
    // The worker's own log line for the outcome, and whether the latency line was written.
    const char* log_line;
    bool latency_logged;
};

// Test names show the case's name, not its bytes.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

// A case text ending in a blank is only a prefix, because the JSON reader's message follows. The
// latency line is written for every reply here except the 401 and the 500, and the 302 is not
// followed, so its empty body fails as JSON.
const ReplyCase REPLY_CASES[] = {
    {"text_trimmed",
     {200, "{\"transcription\": \"\\u3000 two words\\n\\u00a0\", \"model\": \"x\"}"},
     "Done! (10s)",
     "two words",
     "✅ Successfully typed transcription",
     true},
    {"lines_kept_for_typing",
     {200, R"({"transcription": "first\nsecond"})"},
     "Done! (10s)",
     "first\nsecond",
     "✅ Successfully typed transcription",
     true},
    {"empty_text",
     {200, R"({"transcription": ""})"},
     "No text detected (10s)",
     std::nullopt,
     "🕐 API latency: ",
     true},
    {"blank_text",
     {200, R"({"transcription": " \t\r\n "})"},
     "No text detected (10s)",
     std::nullopt,
     "🕐 API latency: ",
     true},
    {"member_missing",
     {200, R"({"text": "hello"})"},
     "No text detected (10s)",
     std::nullopt,
     "🕐 API latency: ",
     true},
    {"not_json",
     {200, "<html>busy</html>", "text/html"},
     "Transcription failed:\nReply is not valid JSON: ",
     std::nullopt,
     "Transcription API error: Reply is not valid JSON: ",
     true},
    {"json_array",
     {200, R"(["hello"])"},
     "Transcription failed:\nExpected a JSON object in the reply, got an array",
     std::nullopt,
     "Transcription failed: Expected a JSON object",
     true},
    {"transcription_null",
     {200, R"({"transcription": null})"},
     "Transcription failed:\nExpected 'transcription' to be a string, got null",
     std::nullopt,
     "Transcription failed: Expected 'transcription'",
     true},
    {"unauthorized",
     {401, R"({"detail": "invalid token"})"},
     "Transcription failed:\n401 Client Error: Unauthorized for url: {url}",
     std::nullopt,
     "Transcription API error: 401 Client Error: Unauthorized for url: ",
     false},
    {"server_error",
     {500, "oops", "text/plain"},
     "Transcription failed:\n500 Server Error: Internal Server Error for url: {url}",
     std::nullopt,
     "Transcription API error: 500 Server Error: ",
     false},
    {"redirect_not_followed",
     {302, "", "text/plain"},
     "Transcription failed:\nReply is not valid JSON: ",
     std::nullopt,
     "Transcription API error: Reply is not valid JSON: ",
     true},
};

class TranscriptionReplyTest : public TranscriptionWorkerTest,
                               public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(TranscriptionReplyTest, ReplyDecidesTypingOverlayAndCallback) {
    const ReplyCase& c = GetParam();
    stand_in.set_reply(c.reply);
    build();
    dictate();
    ASSERT_TRUE(wait_for_text_change());
    // The callback runs only when text is typed, so it is awaited only in those cases.
    if (c.typed) {
        ASSERT_TRUE(wait_until([&] { return !callbacks.empty(); }, 20s));
    }
    flush_events();

    std::string expected = c.overlay_text;
    // 5 is the length of "{url}", which is replaced with the address the request was sent to.
    if (auto at = expected.find("{url}"); at != std::string::npos) {
        expected.replace(at, 5, stand_in.base_url() + "/v1/transcribe");
    }
    const std::string shown = overlay->text().toStdString();
    if (expected.back() == ' ') {  // the JSON reader's own wording follows
        EXPECT_EQ(shown.substr(0, expected.size()), expected);
    } else {
        EXPECT_EQ(shown, expected);
    }
    EXPECT_EQ(typed_texts(),
              c.typed ? std::vector<std::string>{*c.typed} : std::vector<std::string>{});
    EXPECT_EQ(callbacks, c.typed ? std::vector<std::string>{*c.typed} : std::vector<std::string>{});
    EXPECT_TRUE(on_gui_thread);
    EXPECT_TRUE(log.contains(c.log_line)) << c.log_line;
    EXPECT_EQ(log.contains("🕐 API latency: "), c.latency_logged);
    // The token must not leak into any log line, whatever the outcome.
    EXPECT_FALSE(log.contains(TOKEN));

    // The one request, checked part by part by the stand-in.
    const std::vector<ReceivedRequest> requests = stand_in.requests();
    ASSERT_EQ(requests.size(), 1u);
    for (const std::string& problem : requests[0].problems) ADD_FAILURE() << problem;
    ASSERT_EQ(requests[0].parts.size(), 4u);
    EXPECT_EQ(requests[0].part("duration_seconds")->data, "3.0");
    // The bytes after the 44-byte header must be exactly the recorded audio.
    EXPECT_EQ(requests[0].part("file")->data.substr(44), journal.audio->first);
}

INSTANTIATE_TEST_SUITE_P(Replies, TranscriptionReplyTest, ::testing::ValuesIn(REPLY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TranscriptionWorkerTest, DurationIsSentAsShortestDecimal) {
    // 41000 frames at 16000 per second is 2.5625 s.
    journal.audio = recording_of_frames(41000);  // 2.5625 s
    build();
    dictate();
    ASSERT_TRUE(wait_until([&] { return !callbacks.empty(); }, 20s));
    const std::vector<ReceivedRequest> requests = stand_in.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].problems.empty());
    EXPECT_EQ(requests[0].part("duration_seconds")->data, "2.5625");
}

TEST_F(TranscriptionWorkerTest, SilentBackendEndsWithTheClientsTimeOut) {
    stand_in.set_reply({200, R"({"transcription": "late"})", "application/json", true});
    // The reply is held and the second timeout is 300 ms, so the client gives up long before any
    // answer.
    build(true, {5s, 300ms});
    dictate();
    ASSERT_TRUE(wait_for_text_change());
    const std::string shown = overlay->text().toStdString();
    EXPECT_EQ(shown.rfind("Transcription failed:\n", 0), 0u) << shown;
    // The failure text must carry a message after its heading.
    EXPECT_GT(shown.size(), std::string("Transcription failed:\n").size());
    // The release lets the held handler answer, and the flush then shows that the late reply
    // changes nothing.
    stand_in.release();
    flush_events();
    EXPECT_TRUE(typed_texts().empty());
    EXPECT_TRUE(callbacks.empty());
}

TEST_F(TranscriptionWorkerTest, WithoutTokenNothingReachesTheBackend) {
    // A missing token and an empty token are both refused before any request is made.
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        auth.set_token(token);
        build();
        dictate();
        ASSERT_TRUE(wait_for_text_change());
        EXPECT_EQ(overlay->text(), QStringLiteral("Authentication token unavailable"));
    }
    flush_events();
    EXPECT_TRUE(stand_in.requests().empty());
    EXPECT_TRUE(typed_texts().empty());
    EXPECT_TRUE(callbacks.empty());
}

TEST_F(TranscriptionWorkerTest, TypingFailureIsShownAndTextStillReachesCallback) {
    // The typing double returns false for each call.
    build(false);
    dictate();
    ASSERT_TRUE(wait_until([&] { return !callbacks.empty(); }, 20s));
    EXPECT_EQ(overlay->text(), QStringLiteral("Typing failed (10s)"));
    // A failed typing still hands the text to the callback.
    EXPECT_EQ(callbacks, std::vector<std::string>{"hello"});
}

TEST_F(TranscriptionWorkerTest, ProgramsTypingWithoutADisplayIsReportedAsTypingFailed) {
    ASSERT_TRUE(qgetenv("DISPLAY").isEmpty());
    // With no typing double, the program's own type_text runs and fails because no display is set.
    build(std::nullopt);
    dictate();
    ASSERT_TRUE(wait_until([&] { return !callbacks.empty(); }, 20s));
    EXPECT_EQ(overlay->text(), QStringLiteral("Typing failed (10s)"));
    EXPECT_EQ(callbacks, std::vector<std::string>{"hello"});
}

TEST_F(TranscriptionWorkerTest, TwoDictationsInFlightFinishIndependently) {
    // Both replies are held, so the second dictation starts while the first is still waiting.
    stand_in.set_reply({200, R"({"transcription": "hello"})", "application/json", true});
    build();
    dictate();
    ASSERT_TRUE(wait_until([&] { return stand_in.requests().size() == 1; }, 20s));
    dictate();
    ASSERT_TRUE(wait_until([&] { return stand_in.requests().size() == 2; }, 20s));
    // One release wakes both held handlers, and each worker then types and reports its own text.
    stand_in.release();
    ASSERT_TRUE(wait_until([&] { return callbacks.size() == 2; }, 20s));
    EXPECT_EQ(typed_texts(), (std::vector<std::string>{"hello", "hello"}));
}

}  // namespace
}  // namespace wrenfold::testing
