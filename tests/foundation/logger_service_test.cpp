/*
 * Exercises the logger: how time deltas are formatted, how each formatter chains them, the line
 * layout, logger naming, level filtering, the console and file handlers, and concurrent writes.
 * ManualClock swaps the clock the loggers read, so deltas become exact. LogCapture collects
 * console output: lines() holds whole lines, and messages() holds the level, logger name and text.
 * Tests that touch the log file build a ScratchHome and force saving with override_save_logs. They
 * reset it with nullopt before finishing, so later tests start from the default.
 */
#include "foundation/logger_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "foundation_test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace wrenfold {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::ScratchHome;
using testing::write_file;

// A clock that the test moves by hand.
class ManualClock {
public:
    // Installs a clock that returns the counter. The destructor passes an empty function to
    // set_log_clock so the loggers go back to their own clock.
    ManualClock() {
        set_log_clock([this] {
            return std::chrono::system_clock::time_point(std::chrono::nanoseconds(now_.load()));
        });
    }
    ~ManualClock() { set_log_clock({}); }
    void advance(std::chrono::nanoseconds step) { now_ += step.count(); }

private:
    // Atomic because logging threads read the time while the test thread advances it.
    std::atomic<long long> now_{std::chrono::nanoseconds(1'760'000'000s).count()};
};

// Turns a count of milliseconds since the epoch, fractions included, into a system_clock time
// point.
std::chrono::system_clock::time_point at_ms(double ms) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double, std::milli>(ms)));
}

TEST(FoundationLogger, DeltaBands) {
    // Below 1000 ms the delta is whole milliseconds cut toward zero, so 999.9 gives 999 and -2.7
    // gives -2. From 1000 ms it is seconds with three decimals, where 59999.6 rounds up to
    // "60.000s". From 60000 ms it is minutes plus seconds with one decimal, so 119960 is 1 minute
    // and 59.96 s, shown as "1m 60.0s".
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "(+0ms)"},          {0.4, "(+0ms)"},
        {999.9, "(+999ms)"},    {1000, "(+1.000s)"},
        {1250, "(+1.250s)"},    {59999.6, "(+60.000s)"},
        {60000, "(+1m 0.0s)"},  {119960, "(+1m 60.0s)"},
        {125000, "(+2m 5.0s)"}, {7'200'000, "(+120m 0.0s)"},
        {-2.7, "(+-2ms)"},      {-0.4, "(+0ms)"},
        {1000.5, "(+1.000s)"},  {1001.5, "(+1.002s)"},
    };
    for (const auto& [difference, text] : cases) {
        EXPECT_EQ(format_delta(difference), text) << difference;
    }
}

TEST(FoundationLogger, FormatterChainsDifferencesBetweenItsOwnRecords) {
    DeltaFormatter formatter;
    const double base = 1'760'000'000'000.0;
    auto delta_of = [&](double ms) {
        const std::string line =
            formatter.format({at_ms(base + ms), LogLevel::INFO, "wrenfold.x", "m"});
        // Cuts out the "(+...)" part: the start is two characters past "] (+", and the length runs
        // through the first closing parenthesis.
        return line.substr(line.find("] (+") + 2, line.find(')') - line.find("] (+") - 1);
    };
    EXPECT_EQ(delta_of(0), "(+0ms)");  // first record
    EXPECT_EQ(delta_of(1250), "(+1.250s)");
    // Each delta is taken against the previous record this formatter handled, not the first. For
    // example, 1247.3 minus 1250 is -2.7, shown as -2 ms, and 61247.3 minus 1247.3 is exactly one
    // minute.
    EXPECT_EQ(delta_of(1247.3), "(+-2ms)");  // a record made earlier, formatted later
    EXPECT_EQ(delta_of(61247.3), "(+1m 0.0s)");
}

TEST(FoundationLogger, LineFormatAndLocalTime) {
    // The time stamp uses local time, so TZ is forced to UTC and tzset reloads it; both are undone
    // at the end.
    setenv("TZ", "UTC", 1);
    tzset();
    // 2025-10-13 14:03:59.1239 UTC: milliseconds are cut, not rounded.
    const auto time = std::chrono::system_clock::time_point(1760364239123900us);
    EXPECT_EQ(format_log_time(time), "2025-10-13 14:03:59,123");
    DeltaFormatter formatter;
    EXPECT_EQ(formatter.format({time, LogLevel::WARNING, "wrenfold.app_paths", "héllo ✅"}),
              "[2025-10-13 14:03:59,123] (+0ms) [WARNING] [wrenfold.app_paths] héllo ✅");
    unsetenv("TZ");
    tzset();
}

TEST(FoundationLogger, ConsoleLinesCarryTheTimeSinceThePreviousLine) {
    ManualClock clock;
    LogCapture log;
    Logger& logger = get_logger("utils.config_manager");
    logger.info("first");
    clock.advance(1250ms);
    logger.debug("second");
    clock.advance(61s);
    logger.critical("third");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    // Group 1 takes the delta and group 2 the rest of the line; the time stamp only has to have
    // the right shape.
    const std::regex line_format(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] (\(\+[^)]*\)) (.*)$)");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"(+0ms)", "[INFO] [wrenfold.utils.config_manager] first"},
        {"(+1.250s)", "[DEBUG] [wrenfold.utils.config_manager] second"},
        {"(+1m 1.0s)", "[CRITICAL] [wrenfold.utils.config_manager] third"},
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, line_format)) << lines[i];
        EXPECT_EQ(match[1], expected[i].first);
        EXPECT_EQ(match[2], expected[i].second);
    }
    // A new set-up starts a new chain.
    clock.advance(5s);
    // Even after five more seconds, the first line after set-up shows +0ms.
    WrenfoldLogger::setup();
    logger.info("after");
    EXPECT_NE(log.lines().back().find("(+0ms) [INFO]"), std::string::npos) << log.lines().back();
}

TEST(FoundationLogger, LoggerNamesAndIdentity) {
    LogCapture log;
    // Names get the "wrenfold." prefix, and no name or an empty one gives the general logger.
    EXPECT_EQ(get_logger().name(), "wrenfold.general");
    EXPECT_EQ(get_logger("").name(), "wrenfold.general");
    Logger& before = get_logger("auth.auth_service");
    EXPECT_EQ(before.name(), "wrenfold.auth.auth_service");
    WrenfoldLogger::setup();
    // Set-up keeps existing logger objects, so the same reference comes back by short name and by
    // full name.
    EXPECT_EQ(&get_logger("auth.auth_service"), &before);
    EXPECT_EQ(&get_logger_by_full_name("wrenfold.auth.auth_service"), &before);
}

TEST(FoundationLogger, RootLevelFiltersRecords) {
    LogCapture log(LogLevel::INFO);
    Logger& logger = get_logger("utils.config_manager");
    logger.debug("hidden");
    logger.info("shown");
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"[INFO] [wrenfold.utils.config_manager] shown"}));
}

TEST(FoundationLogger, WithoutHandlersOnlyWarningsAndAboveAreWrittenBare) {
    // With the console handler off, DEBUG and INFO are dropped, and higher levels are written as
    // the bare message, without time, level or name.
    LogCapture log(LogLevel::DEBUG, /*console=*/false);
    Logger& logger = get_logger("utils.device_manager");
    logger.debug("d");
    logger.info("i");
    logger.warning("w ⏱️");
    logger.error("e");
    logger.critical("c");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"w ⏱️", "e", "c"}));
}

TEST(FoundationLogger, RepeatedSetupsKeepOneConsoleAndOneFileHandler) {
    ScratchHome scratch;
    override_save_logs(true);
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        // Repeating set-up must not stack handlers. The path given is not used for the log file
        // and is never created.
        WrenfoldLogger::setup(scratch.home() / "ignored");  // the argument never moves the file
    }
    log.clear();
    get_logger("x").info("once");
    override_save_logs(std::nullopt);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"[INFO] [wrenfold.x] once"}));
    const std::string file = read_file(scratch.data_dir() / "wrenfold_client.log");
    EXPECT_NE(file.find("[INFO] [wrenfold.x] once\r\n"), std::string::npos);
    // find and rfind agree only when the text occurs once in the file.
    EXPECT_EQ(file.find("once"), file.rfind("once"));
    EXPECT_FALSE(fs::exists(scratch.home() / "ignored"));
}

TEST(FoundationLogger, LogFileHasItsOwnDeltaChainAndCrLfLines) {
    ScratchHome scratch;
    ManualClock clock;
    override_save_logs(true);
    {
        LogCapture console_only;  // the file is opened by this set-up, before any line
        Logger& logger = get_logger("utils.version_checker");
        logger.info("one");
        clock.advance(2500ms);
        logger.info("two ✅");
    }
    override_save_logs(std::nullopt);
    const std::string file = read_file(scratch.data_dir() / "wrenfold_client.log");
    const std::regex line_format(
        R"(\[[^\]]*\] (\(\+[^)]*\)) \[INFO\] \[wrenfold.utils.version_checker\] ([^\r\n]*)\r\n)");
    std::vector<std::string> found;
    // Only lines with the expected prefix and a CRLF ending are collected. The file's own chain
    // starts at +0ms and shows 2.5 s for the second line.
    for (std::sregex_iterator it(file.begin(), file.end(), line_format), end; it != end; ++it) {
        found.push_back((*it)[1].str() + " " + (*it)[2].str());
    }
    EXPECT_EQ(found, (std::vector<std::string>{"(+0ms) one", "(+2.500s) two ✅"}));
}

TEST(FoundationLogger, LogFileBeyondTheSizeCapKeepsGrowingWithoutBackups) {
    ScratchHome scratch;
    fs::create_directories(scratch.data_dir());
    const fs::path file = scratch.data_dir() / "wrenfold_client.log";
    // The file already holds more than 102400 bytes before logging begins.
    write_file(file, std::string(102400 + 10, 'x'));
    override_save_logs(true);
    {
        LogCapture log;
        get_logger("x").info("a");
        get_logger("x").info("b");
    }
    override_save_logs(std::nullopt);
    const std::string content = read_file(file);
    // The old bytes stay at the front and new lines are appended after them. The folder holds just
    // this one file, so no backup copy was made.
    EXPECT_EQ(content.substr(0, 102410), std::string(102410, 'x'));
    EXPECT_NE(content.find("[wrenfold.x] b\r\n"), std::string::npos);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch.data_dir())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(FoundationLogger, UnopenableLogFileFallsBackToTheConsoleWithOneSetupHandler) {
    ScratchHome scratch;
    // A folder with the log file's name makes opening it fail.
    fs::create_directories(scratch.data_dir() / "wrenfold_client.log");  // a folder in the way
    LogCapture log;
    override_save_logs(true);
    WrenfoldLogger::setup();
    WrenfoldLogger::setup();  // fails a second time: still one warning handler
    override_save_logs(std::nullopt);
    get_logger("x").info("still logging");
    std::vector<std::string> warnings;
    for (const std::string& line : log.lines()) {
        if (line.rfind("[WARNING] [wrenfold.logger_setup] ", 0) == 0) {
            warnings.push_back(
                line.substr(0, line.find(':') == std::string::npos ? line.size() : line.find(':')));
        }
    }
    // Each failed set-up logs the same two warnings, so two set-ups give exactly four.
    EXPECT_EQ(
        warnings,
        (std::vector<std::string>{
            "[WARNING] [wrenfold.logger_setup] Could not open log file " +
                (scratch.data_dir() / "wrenfold_client.log").string(),
            "[WARNING] [wrenfold.logger_setup] File logging disabled, using console logging only.",
            "[WARNING] [wrenfold.logger_setup] Could not open log file " +
                (scratch.data_dir() / "wrenfold_client.log").string(),
            "[WARNING] [wrenfold.logger_setup] File logging disabled, using console logging only.",
        }));
    EXPECT_EQ(log.messages().back(), "[INFO] [wrenfold.x] still logging");
}

TEST(FoundationLogger, SetupWithoutAnyDataDirectoryStillLogsToTheConsole) {
    ScratchHome scratch;
    // The data folder and the .wrenfold entry in HOME are taken by plain files, and TMPDIR points
    // at /proc, so no folder for the log file can be made anywhere.
    fs::create_directories(scratch.data_dir().parent_path());
    write_file(scratch.data_dir(), "");
    write_file(scratch.home() / ".wrenfold", "");
    setenv("TMPDIR", "/proc", 1);  // no directory can be made there, not even by root
    override_save_logs(true);
    std::optional<LogCapture> log;
    // LogCapture is built inside the assertion because its construction runs the set-up that must
    // not throw.
    ASSERT_NO_THROW(log.emplace());
    override_save_logs(std::nullopt);
    get_logger("x").info("still logging");
    EXPECT_EQ(log->messages().back(), "[INFO] [wrenfold.x] still logging");
}

TEST(FoundationLogger, ManyThreadsWriteWholeLines) {
    ScratchHome scratch;
    override_save_logs(true);
    LogCapture log;
    // Saving is reset right after the capture's set-up, yet the file is still expected to receive
    // every line written below.
    override_save_logs(std::nullopt);
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            Logger& logger = get_logger("utils.sound_recorder");
            for (int i = 0; i < LINES; ++i) {
                logger.debug("thread " + std::to_string(t) + " block " + std::to_string(i));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::regex line_format(
        R"(^\[[^\]]*\] \(\+[^)]*\) \[DEBUG\] \[wrenfold.utils.sound_recorder\] thread \d block \d+$)");
    const auto lines = log.lines();
    // Every line must match the whole pattern, so no two threads' text may land in the same line.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * LINES));
    for (const std::string& line : lines) {
        ASSERT_TRUE(std::regex_match(line, line_format)) << line;
    }
    const std::string file = read_file(scratch.data_dir() / "wrenfold_client.log");
    // The file must end with one newline per logged line: 8 threads times 200 lines gives 1600.
    EXPECT_EQ(static_cast<int>(std::count(file.begin(), file.end(), '\n')), THREADS * LINES);
}

}  // namespace
}  // namespace wrenfold
