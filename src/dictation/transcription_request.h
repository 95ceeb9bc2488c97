#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace wrenfold {

// The wire format of one transcription upload and the reading of its reply. Kept apart from
// the workflow so the encoding can be measured and checked without a GUI or a network.

inline constexpr std::string_view TRANSCRIBE_PATH = "/v1/transcribe";

// Both waits are generous: a minute of audio can take the backend a while to recognise.
inline constexpr std::chrono::milliseconds TRANSCRIPTION_CONNECT_TIMEOUT{60'000};
inline constexpr std::chrono::milliseconds TRANSCRIPTION_READ_TIMEOUT{60'000};

// A failure of the exchange with the backend itself (transport, failure status, a body that is
// not JSON), as opposed to a reply that is JSON but not what the client expects.
class TranscriptionApiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The base address without any trailing "/", then "/v1/transcribe".
std::string make_transcribe_url(std::string_view backend_url);

// Shortest decimal text that reads back as the same double, always with a point and at least
// one digit after it, never in exponent form: 3 -> "3.0", 2.5625 -> "2.5625".
std::string format_duration_seconds(double duration_seconds);

// The upload: a 16 kHz mono 16-bit WAV file built in memory around the recorded samples.
std::string make_wav_file(std::string_view audio_data);

// The complete POST: parts model, temperature, duration_seconds, file (in that order) and the
// Authorization and User-Agent headers. The token goes into the header only.
HttpRequest build_transcription_request(const std::string& transcribe_url,
                                        std::string_view audio_data, double duration_seconds,
                                        std::string_view access_token, std::string_view app_version,
                                        HttpTimeouts timeouts);

// "401 Client Error: Unauthorized for url: https://..." for a status from 400 to 599. The
// reason phrase is taken as UTF-8 when it is valid UTF-8, else as ISO-8859-1.
std::string http_status_error_text(long status, std::string_view reason, std::string_view url);

// The member `transcription` of a reply body, trimmed (missing: ""). Throws
// TranscriptionApiError when the body is not JSON, std::runtime_error when it is JSON of
// another shape (not an object, a `transcription` that is not a text).
std::string read_transcription_reply(std::string_view body);

// Removes leading and trailing white space: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::string trim_white_space(std::string_view text);

}  // namespace wrenfold
