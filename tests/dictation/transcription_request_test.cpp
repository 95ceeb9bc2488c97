#include "dictation/transcription_request.h"

#include <gtest/gtest.h>

#include <string>

#include "transcription_stand_in.h"

namespace wrenfold::testing {
namespace {

// Each value must print in the shortest form that parses back to the same double, always with a
// decimal point and never in exponent form, so 1e-7 gives 0.0000001 and 2.0 gives 2.0.
TEST(TranscriptionRequest, DurationIsTheShortestRoundTripDecimalWithAPoint) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {3.0, "3.0"},
        {2.5625, "2.5625"},
        {2.0, "2.0"},
        {60.0, "60.0"},
        {0.1, "0.1"},
        {31999.0 / 16000.0, "1.9999375"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e-7, "0.0000001"},
        {0.0, "0.0"},
    };
    for (const auto& c : cases) {
        const std::string text = format_duration_seconds(c.seconds);
        EXPECT_EQ(text, c.text);
        // Parsing the text back must give the identical double, so 1.0 / 3.0 needs all sixteen
        // digits shown.
        EXPECT_EQ(std::stod(text), c.seconds) << text;
    }
}

TEST(TranscriptionRequest, AddressHasExactlyOneSlashBeforeThePath) {
    // Any number of trailing slashes on the base collapses to exactly one before v1/transcribe.
    for (const char* base :
         {"https://api.example", "https://api.example/", "https://api.example///"}) {
        EXPECT_EQ(make_transcribe_url(base), "https://api.example/v1/transcribe");
    }
    // A path already on the base is kept and the endpoint is appended after it.
    EXPECT_EQ(make_transcribe_url("https://h/base/"), "https://h/base/v1/transcribe");
}

TEST(TranscriptionRequest, WavHeaderAgreesWithTheData) {
    // For 3 data bytes the file is 47 bytes with a RIFF size of 39. 1920000 bytes is 60 s at 32000
    // bytes per second, and the odd sizes show that no padding byte is added.
    for (std::size_t size : {0u, 2u, 3u, 1920000u}) {
        const std::string data(size, '\x5a');
        const std::string wav = make_wav_file(data);
        ASSERT_EQ(wav.size(), 44 + size);
        EXPECT_EQ(check_wav(wav), std::vector<std::string>{}) << size;
        EXPECT_EQ(wav.substr(44), data);
    }
}

TEST(TranscriptionRequest, FailureStatusText) {
    const std::string url = "https://api.example/v1/transcribe";
    EXPECT_EQ(http_status_error_text(401, "Unauthorized", url),
              "401 Client Error: Unauthorized for url: " + url);
    // The 4xx codes here read Client Error and 599 reads Server Error. An empty reason leaves two
    // blanks before "for url".
    EXPECT_EQ(http_status_error_text(599, "", url), "599 Server Error:  for url: " + url);
    // A reason phrase that is not UTF-8 is read as ISO-8859-1.
    EXPECT_EQ(http_status_error_text(400, "Ung\xfcltig", url),
              "400 Client Error: Ung\xc3\xbcltig for url: " + url);
    // Reason bytes that are already valid UTF-8 pass through unchanged and are not converted a
    // second time.
    EXPECT_EQ(http_status_error_text(400, "Ung\xc3\xbcltig", url),
              "400 Client Error: Ung\xc3\xbcltig for url: " + url);
}

TEST(TranscriptionRequest, TrimRemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
    // Only the runs at both ends go; the white-space character between a and b stays.
    EXPECT_EQ(trim_white_space("\t\n\v\f\r \x1c\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x8a"
                               "a \xe3\x80\x80 b"
                               "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80"),
              "a \xe3\x80\x80 b");
    // Zero-width space (U+200B) and a word joiner are not white space.
    EXPECT_EQ(trim_white_space("\xe2\x80\x8b"
                               "x"),
              "\xe2\x80\x8b"
              "x");
    // A multi-byte character at the edge that is not white space is kept whole.
    EXPECT_EQ(trim_white_space(" \xc3\xa9 "), "\xc3\xa9");
    EXPECT_EQ(trim_white_space(" \n "), "");
}

TEST(TranscriptionRequest, ReplyShapes) {
    // Blanks around the member's value are trimmed, and an object without the member reads as
    // empty text, not as an error.
    EXPECT_EQ(read_transcription_reply(R"({"transcription": "  hi  "})"), "hi");
    EXPECT_EQ(read_transcription_reply(R"({})"), "");
    // Text that does not parse, including an empty body, is an API error.
    EXPECT_THROW(read_transcription_reply("not json"), TranscriptionApiError);
    EXPECT_THROW(read_transcription_reply(""), TranscriptionApiError);
    // Valid JSON that is not an object with a string transcription must raise a std::runtime_error
    // that is not a TranscriptionApiError. The API-error handler is listed first so that it takes
    // that type before the general handler can.
    for (const char* body : {"[]", "\"text\"", "42", "null", R"({"transcription": 5})",
                             R"({"transcription": ["a"]})"}) {
        try {
            read_transcription_reply(body);
            ADD_FAILURE() << body;
        } catch (const TranscriptionApiError&) {
            ADD_FAILURE() << "JSON of another shape is not an API error: " << body;
        } catch (const std::runtime_error&) {
        }
    }
}

}  // namespace
}  // namespace wrenfold::testing
