/*
 * Pins down the text that the JSON helpers produce and accept, and the behavior of
 * write_file_atomically. sample holds one value of every JSON kind plus a string of escapes and
 * multi-byte characters. The layout test compares its text byte for byte and then parses it back.
 * The number, member-order and strictness tests each run a table of inputs. The atomic write tests
 * work inside a ScratchHome, so files and permissions can be checked without touching the real
 * home.
 */
#include "foundation/json_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "foundation_test_support.h"

namespace fs = std::filesystem;

namespace wrenfold {
namespace {

using testing::read_file;
using testing::ScratchHome;
using testing::write_file;

// Includes an empty object and an empty array, one of them nested inside an array, because empty
// containers stay on one line even in the indented layout.
Json sample() {
    Json value = Json::object();
    value["a"] = 1;
    value["b"] = Json::array({1, 2.5, Json::object()});
    value["c"] = Json::object();
    value["d"] = Json::array();
    value["e"] = nullptr;
    value["f"] = true;
    value["s"] = "\xC3\xA9\x7F\x01\"\\/\b\f\n\r\t\xF0\x9F\x98\x80";  // é, DEL, U+0001, ..., 😀
    return value;
}

TEST(FoundationJsonText, ThreeLayouts) {
    const std::string escaped = R"("\u00e9\u007f\u0001\"\\/\b\f\n\r\t\ud83d\ude00")";
    EXPECT_EQ(to_json_text(sample(), JsonLayout::COMPACT),
              R"({"a":1,"b":[1,2.5,{}],"c":{},"d":[],"e":null,"f":true,"s":)" + escaped + "}");
    EXPECT_EQ(to_json_text(sample(), JsonLayout::SPACED),
              R"({"a": 1, "b": [1, 2.5, {}], "c": {}, "d": [], "e": null, "f": true, "s": )" +
                  escaped + "}");
    // The indented layout uses two spaces per level and CRLF between lines, with no line break
    // after the final closing brace.
    EXPECT_EQ(
        to_json_text(sample(), JsonLayout::INDENTED_CRLF),
        "{\r\n  \"a\": 1,\r\n  \"b\": [\r\n    1,\r\n    2.5,\r\n    {}\r\n  ],\r\n  \"c\": {},\r\n"
        "  \"d\": [],\r\n  \"e\": null,\r\n  \"f\": true,\r\n  \"s\": " +
            escaped + "\r\n}");
    for (JsonLayout layout : {JsonLayout::COMPACT, JsonLayout::SPACED, JsonLayout::INDENTED_CRLF}) {
        EXPECT_EQ(to_json_text(Json::object(), layout), "{}");
        EXPECT_EQ(to_json_text(Json::array(), layout), "[]");
        // Whatever the layout, parsing the text gives back an equal value.
        EXPECT_EQ(parse_json_text(to_json_text(sample(), layout)), sample());
    }
}

TEST(FoundationJsonText, NumbersReadLikeTheShortestRoundTrip) {
    // Floating values always show a decimal point or an exponent: 1.0 stays "1.0" and 1e15 is
    // spelled out in full. 1e16 and anything below 1e-4 switch to exponent form with at least two
    // exponent digits, as in "1e-05". Integers such as -42 and the largest uint64 are written
    // without a fraction.
    const std::vector<std::pair<Json, std::string>> cases = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {100.0, "100.0"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.7, "1234567890123456.8"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {2.5e-5, "2.5e-05"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.30000000000000004, "0.30000000000000004"},
        {-42, "-42"},
        {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(to_json_text(value, JsonLayout::COMPACT), text);
    }
}

// Members are written in the order they were first inserted, both for built values and for parsed
// text.
TEST(FoundationJsonText, KeepsFirstWrittenMemberOrder) {
    Json value = Json::object();
    value["z"] = 1;
    value["a"] = 2;
    value["z"] = 3;  // reassigning keeps the place
    EXPECT_EQ(to_json_text(value, JsonLayout::COMPACT), R"({"z":3,"a":2})");
    EXPECT_EQ(to_json_text(parse_json_text(R"({"z":1,"a":2,"m":3})"), JsonLayout::COMPACT),
              R"({"z":1,"a":2,"m":3})");
}

TEST(FoundationJsonText, InvalidUtf8InAValueIsRefusedOnWriting) {
    // A lone lead byte is accepted when the Json is built but rejected when it is written.
    EXPECT_THROW(to_json_text(Json("\xC3"), JsonLayout::COMPACT), std::runtime_error);
}

// Every malformed input must throw runtime_error with a nonempty message that does not carry the
// "[json.exception" text.
TEST(FoundationJsonText, StrictParsing) {
    const std::vector<std::pair<const char*, std::string>> broken = {
        {"empty", ""},
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"cut off", "{\"a\": [1, 2"},
        {"trailing data", "{} {}"},
        {"latin-1 byte", "{\"a\": \"\xE9\"}"},
        {"overlong slash", "{\"a\": \"\xC0\xAF\"}"},
        {"encoded surrogate", "{\"a\": \"\xED\xA0\x80\"}"},
        {"beyond U+10FFFF", "{\"a\": \"\xF4\x90\x80\x80\"}"},
        {"control character", "{\"a\": \"\x01\"}"},
    };
    for (const auto& [name, text] : broken) {
        SCOPED_TRACE(name);
        try {
            parse_json_text(text);
            ADD_FAILURE() << "parsed";
        } catch (const std::runtime_error& e) {
            EXPECT_STRNE(e.what(), "");
            EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(parse_json_text(" [1, \"\\u00e9\xC3\xA9\"] \n"),
              Json::array({1, "\xC3\xA9\xC3\xA9"}));
}

// scratch is declared before folder because folder's initializer calls scratch.home(). entries
// counts what the store folder holds, so a leftover temporary file shows up.
class FoundationAtomicWrite : public ::testing::Test {
protected:
    ScratchHome scratch;
    fs::path folder = scratch.home() / "store";
    void SetUp() override { fs::create_directories(folder); }
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
};

TEST_F(FoundationAtomicWrite, ReplacesTheWholeFileWithTheGivenMode) {
    const fs::path target = folder / "secret";
    write_file(target, "an older, longer content");
    // A umask of 0077 would normally strip the group read bit, so getting 0640 shows the mode is
    // set explicitly.
    const mode_t old_umask = umask(0077);
    write_file_atomically(target, "new", 0640u);
    umask(old_umask);
    EXPECT_EQ(read_file(target), "new");
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);  // exactly the mode, whatever the umask
    // Writing an empty string over longer content leaves an empty file, so none of the old bytes
    // survive.
    write_file_atomically(target, "", 0600u);
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(target), "");
    // Only the target remains, with no temporary file beside it.
    EXPECT_EQ(entries(), 1u);
}

TEST_F(FoundationAtomicWrite, FailuresThrowTheOsErrorAndLeaveNoTemporaryFile) {
    // The target is a folder: the temporary file is written, the rename fails.
    fs::create_directory(folder / "taken");
    write_file(folder / "taken" / "inside", "x");
    try {
        write_file_atomically(folder / "taken", "content");
        ADD_FAILURE() << "written";
    } catch (const std::runtime_error& e) {
        // The message carries the OS error number.
        EXPECT_NE(std::string(e.what()).find("[Errno "), std::string::npos) << e.what();
    }
    // Only the folder named taken remains; the temporary file written before the failed rename is
    // gone.
    EXPECT_EQ(entries(), 1u);
    EXPECT_TRUE(fs::is_directory(folder / "taken"));

    // The folder is missing: nothing can be created.
    EXPECT_THROW(write_file_atomically(folder / "missing" / "file", "content"), std::runtime_error);
    EXPECT_EQ(entries(), 1u);
}

}  // namespace
}  // namespace wrenfold
