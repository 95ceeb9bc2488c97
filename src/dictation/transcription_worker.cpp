// The body of one transcription worker: token, upload, reply, typing, and the outcome on the
// overlay. Runs on a detached thread of its own, one per dictation that is sent.

#include <QMetaObject>
#include <QString>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "auth/access_token_provider.h"
#include "dictation/recording_manager.h"
#include "foundation/logger_service.h"
#include "net/http_client.h"
#include "overlay/overlay_window.h"

namespace wrenfold {

namespace {

const Logger& log() {
    static Logger& logger = get_logger("utils.recording_manager");
    return logger;
}

// Overwrites a string that held a token before its memory is given back.
void wipe(std::string& secret) {
    volatile char* bytes = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
    secret.clear();
}

// Every overlay call and the transcription callback go to the GUI thread, in the order the
// worker makes them; the worker never waits for them. The overlay is the context, so calls
// still queued when it is destroyed are dropped with it.
template <typename Call>
void post_to_gui(OverlayWindow* overlay, Call call) {
    QMetaObject::invokeMethod(overlay, std::move(call), Qt::QueuedConnection);
}

void post_set_text(OverlayWindow* overlay, const QString& text) {
    post_to_gui(overlay, [overlay, text] { overlay->set_text(text); });
}

void post_countdown(OverlayWindow* overlay, const QString& base_text) {
    post_to_gui(overlay, [overlay, base_text] { overlay->request_countdown_display(base_text); });
}

void post_failure(OverlayWindow* overlay, const std::string& error_text) {
    // A real line break: the overlay's label shows the error on a second line.
    post_set_text(overlay,
                  QStringLiteral("Transcription failed:\n") + QString::fromStdString(error_text));
}

std::string milliseconds_text(std::chrono::steady_clock::duration elapsed) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f",
                  std::chrono::duration<double, std::milli>(elapsed).count());
    return buffer;
}

}  // namespace

void RecordingManager::_transcribe_and_display(std::shared_ptr<const Shared> shared,
                                               std::string audio_data, double duration_seconds) {
    OverlayWindow* overlay = shared->overlay;
    struct Finished {
        const Shared& shared;
        ~Finished() { --shared.workers_running; }
    } finished{*shared};
    try {
        log().info("Starting transcription...");
        std::optional<std::string> token = shared->auth_service->get_access_token();
        if (!token || token->empty()) {
            log().error("❌ Authentication token unavailable");
            post_set_text(overlay, QStringLiteral("Authentication token unavailable"));
            return;
        }

        HttpRequest request =
            build_transcription_request(shared->transcribe_url, audio_data, duration_seconds,
                                        *token, shared->app_version, shared->request_timeouts);
        wipe(*token);
        audio_data = std::string();  // the request holds its own copy inside the WAV

        const auto started = std::chrono::steady_clock::now();
        HttpResponse response = HttpClient().send(request);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        for (HttpHeader& header : request.headers) wipe(header.value);

        if (!response.received()) throw TranscriptionApiError(response.error_text);
        if (response.status >= 400 && response.status <= 599) {
            throw TranscriptionApiError(
                http_status_error_text(response.status, response.reason, request.url));
        }
        log().info("🕐 API latency: " + milliseconds_text(elapsed) + "ms");

        const std::string transcription = read_transcription_reply(response.body);
        if (transcription.empty()) {
            post_countdown(overlay, QStringLiteral("No text detected"));
            return;
        }

        bool typing_success = false;
        try {
            typing_success = shared->type_text(transcription);
        } catch (const std::exception& error) {
            log().error(std::string("❌ Type Text: Failed to type text: ") + error.what());
        }
        if (typing_success) {
            log().info("✅ Successfully typed transcription");
            post_countdown(overlay, QStringLiteral("Done!"));
        } else {
            log().error("❌ Failed to type transcription");
            // The text did not reach the user's window: "Done!" would claim it had.
            post_countdown(overlay, QStringLiteral("Typing failed"));
        }
        if (shared->transcription_callback) {
            post_to_gui(overlay, [shared, transcription] {
                try {
                    shared->transcription_callback(transcription);
                } catch (const std::exception& error) {
                    log().error(std::string("Transcription failed: ") + error.what());
                }
            });
        }
    } catch (const TranscriptionApiError& error) {
        log().error(std::string("Transcription API error: ") + error.what());
        post_failure(overlay, error.what());
    } catch (const std::exception& error) {
        log().error(std::string("Transcription failed: ") + error.what());
        post_failure(overlay, error.what());
    }
}

}  // namespace wrenfold
