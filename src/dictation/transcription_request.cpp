/*
 * Builds the multipart POST that uploads one recording for transcription, and reads the backend's
 * reply. build_transcription_request takes a URL already made by make_transcribe_url. It wraps the
 * raw samples into a WAV file through make_wav_file and writes the duration with
 * format_duration_seconds. On the way back, http_status_error_text turns a failure status into a
 * message, and read_transcription_reply pulls out the text and trims it. The small UTF-8 helpers
 * decode sequences byte by byte and are shared by the validation and trimming code.
 */
#include "dictation/transcription_request.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "dictation/sound_recorder.h"
#include "dictation/unicode_text.h"
#include "foundation/json_text.h"

namespace wrenfold {

namespace {

constexpr int UPLOAD_SAMPLE_RATE = 16000;
constexpr int UPLOAD_CHANNELS = 1;

// Length of the UTF-8 sequence led by `lead`; 0 for a byte that cannot start one.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    // Continuation bytes 0x80..0xBF and the bytes 0xF8..0xFF match none of the masks and end up
    // here.
    return 0;
}

// Decodes the code point at `pos` (which must start a sequence of `length` bytes that fits).
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t length) {
    // Nothing here checks bounds or continuation bits, because every caller has already confirmed
    // the sequence fits. E.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    switch (length) {
        case 1:
            return byte(0);
        case 2:
            return (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
        case 3:
            return (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 |
                   (byte(2) & 0x3F);
        default:
            return (char32_t{byte(0)} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 |
                   (char32_t{byte(2)} & 0x3F) << 6 | (byte(3) & 0x3F);
    }
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(static_cast<unsigned char>(text[i]));
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        const char32_t c = decode_at(text, i, length);
        // Indexed by length, this is the smallest code point each length may encode, so overlong
        // forms fail. E.g. C0 80 decodes to 0, which is below 0x80. Index 0 is never read.
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Each byte is taken as the ISO-8859-1 code point of the same value, and that never needs more
// than two UTF-8 bytes. E.g. 0xE9 becomes 0xC0|3 = C3, then 0x80|0x29 = A9.
std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return out;
}

// Used only in shape errors. An object is not in the list, so a nested object comes out as "an
// unexpected value".
const char* json_kind(const Json& value) {
    if (value.is_array()) return "an array";
    if (value.is_string()) return "a string";
    if (value.is_boolean()) return "a boolean";
    if (value.is_null()) return "null";
    if (value.is_number()) return "a number";
    return "an unexpected value";
}

}  // namespace

std::string make_transcribe_url(std::string_view backend_url) {
    while (!backend_url.empty() && backend_url.back() == '/') backend_url.remove_suffix(1);
    std::string url(backend_url);
    url += TRANSCRIBE_PATH;
    return url;
}

std::string format_duration_seconds(double duration_seconds) {
    // Fixed notation with the shortest round-trip digits; 400 characters hold any finite double.
    char buffer[400];
    // With chars_format::fixed and no precision, to_chars writes the shortest digits that read
    // back to the same value. So 3.0 gives "3", which is why ".0" may be appended below.
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, duration_seconds, std::chars_format::fixed);
    if (ec != std::errc{}) return "0.0";
    std::string text(buffer, end);
    // Non-finite values print as "nan" or "inf", possibly signed. Finding an 'n' or an 'i' keeps
    // ".0" off them, and text that already has a point is left alone.
    if (text.find('.') == std::string::npos && text.find_first_of("ni") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string make_wav_file(std::string_view audio_data) {
    // The limit keeps the data size plus 36 within a 32-bit field. A larger recording throws
    // instead of wrapping around.
    if (audio_data.size() > std::numeric_limits<std::uint32_t>::max() - 36) {
        throw std::length_error("Recording too large for a WAV file");
    }
    std::string wav = wav_header_int16(static_cast<std::uint32_t>(audio_data.size()),
                                       UPLOAD_SAMPLE_RATE, UPLOAD_CHANNELS);
    wav.append(audio_data);
    return wav;
}

HttpRequest build_transcription_request(const std::string& transcribe_url,
                                        std::string_view audio_data, double duration_seconds,
                                        std::string_view access_token, std::string_view app_version,
                                        HttpTimeouts timeouts) {
    HttpRequest request;
    request.method = "POST";
    request.url = transcribe_url;
    request.headers.push_back({"Authorization", "Bearer " + std::string(access_token)});
    request.headers.push_back({"User-Agent", "Wrenfold-Client/" + std::string(app_version)});
    request.parts.reserve(4);
    request.parts.push_back({"model", "default", std::nullopt, std::nullopt});
    request.parts.push_back({"temperature", "0.0", std::nullopt, std::nullopt});
    request.parts.push_back({"duration_seconds", format_duration_seconds(duration_seconds),
                             std::nullopt, std::nullopt});
    request.parts.push_back({"file", make_wav_file(audio_data), std::string("recording.wav"),
                             std::string("audio/wav")});
    request.timeouts = timeouts;
    return request;
}

std::string http_status_error_text(long status, std::string_view reason, std::string_view url) {
    std::string text = std::to_string(status);
    // Any status below 500 is labelled a client error. E.g. 503 with "Service Unavailable" gives
    // "503 Server Error: Service Unavailable for url: ...".
    text += status < 500 ? " Client Error: " : " Server Error: ";
    text += is_valid_utf8(reason) ? std::string(reason) : latin1_to_utf8(reason);
    text += " for url: ";
    text += url;
    return text;
}

std::string read_transcription_reply(std::string_view body) {
    Json reply;
    try {
        reply = parse_json_text(body);
    } catch (const std::exception& error) {
        // Only a parse failure becomes a TranscriptionApiError. The shape errors below stay
        // std::runtime_error, which the worker logs under a different heading.
        throw TranscriptionApiError(std::string("Reply is not valid JSON: ") + error.what());
    }
    if (!reply.is_object()) {
        throw std::runtime_error(std::string("Expected a JSON object in the reply, got ") +
                                 json_kind(reply));
    }
    const auto member = reply.find("transcription");
    // A missing member gives "", and the worker shows "No text detected" for that.
    if (member == reply.end()) return {};
    if (!member->is_string()) {
        throw std::runtime_error(std::string("Expected 'transcription' to be a string, got ") +
                                 json_kind(*member));
    }
    return trim_white_space(member->get_ref<const std::string&>());
}

std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    // Stops at the first code point that is not white space, and also at any byte that does not
    // start a complete sequence, so malformed text is never trimmed into.
    while (begin < text.size()) {
        const std::size_t length = sequence_length(static_cast<unsigned char>(text[begin]));
        if (length == 0 || begin + length > text.size() ||
            !is_unicode_white_space(decode_at(text, begin, length))) {
            break;
        }
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Walks back over continuation bytes to the lead byte of the last sequence, never going
        // past begin. If that lead's length does not reach exactly to end, trimming stops. E.g. a
        // text ending E3 80 80 (U+3000): start moves back two bytes, length 3 equals end - start,
        // and the space is cut.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const std::size_t length = sequence_length(static_cast<unsigned char>(text[start]));
        if (length != end - start || !is_unicode_white_space(decode_at(text, start, length))) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace wrenfold
