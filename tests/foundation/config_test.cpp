/*
 * Checks how the configuration picks an environment and a backend URL, and how it validates its
 * values. Each test wraps its calls in a LogCapture and compares the exact log messages, so the
 * wording and the count of log lines are part of what is tested. The overloads without arguments
 * read the built-in values. The ones taking ConfigValues read the record built by values_for,
 * which lets one table drive each environment name and packaged flag through get_environment and
 * get_backend_url. Validation is checked case by case against the single error line each case
 * should log.
 */
#include "foundation/config.h"

#include <gtest/gtest.h>

#include "foundation_test_support.h"

namespace wrenfold {
namespace {

using testing::LogCapture;

constexpr std::string_view DEV = "http://127.0.0.1:8000";
constexpr std::string_view STAGING = "https://staging.example";
constexpr std::string_view PROD = "https://prod.example";

// Builds a record with real-looking values in every field, so only the environment name and the
// packaged flag vary between cases. The three backend addresses differ, so a test can tell which
// one was picked.
ConfigValues values_for(std::string_view environment, bool packaged = false) {
    return ConfigValues{.supabase_url = "https://abc.supabase.example",
                        .supabase_anon_key = "key",
                        .backend_url_dev = DEV,
                        .backend_url_staging = STAGING,
                        .backend_url_prod = PROD,
                        .default_environment = environment,
                        .packaged_build = packaged};
}

// The built-in values describe an unpackaged production build whose settings pass validation. The
// checks before the URL lookups log nothing, which is why the capture is still empty at this
// point.
TEST(FoundationConfig, BuildValuesRunInProductionAndPassValidation) {
    LogCapture log;
    EXPECT_FALSE(is_packaged_build());
    EXPECT_EQ(get_environment(), "prod");
    EXPECT_TRUE(is_production());
    EXPECT_FALSE(is_development());
    EXPECT_FALSE(is_staging());
    EXPECT_TRUE(validate_config());
    EXPECT_TRUE(log.lines().empty());

    // Nothing is cached: every call resolves and logs again.
    EXPECT_EQ(get_backend_url(), BACKEND_URL_PROD);
    EXPECT_EQ(get_backend_url(), BACKEND_URL_PROD);
    const std::string expected =
        "[INFO] [wrenfold.config] Using backend URL: " + std::string(BACKEND_URL_PROD) +
        " (environment: prod)";
    // Two lookups give two identical lines, which shows the message is written on every call.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{expected, expected}));
}

// One table row: the configured default name and the packaged flag go in, and the resolved
// environment name and URL are expected out; name labels the row.
struct EnvironmentCase {
    const char* name;
    std::string_view default_environment;
    bool packaged;
    std::string_view environment;
    std::string_view url;
};

// Names the case in test listings instead of dumping its bytes (pointers, different every run).
void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

class FoundationConfigEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(FoundationConfigEnvironment, PicksTheBackendOfTheEnvironment) {
    const EnvironmentCase& c = GetParam();
    LogCapture log;
    // Across both calls, a packaged case logs one notice before the URL line, and an unpackaged
    // case logs only the URL line.
    EXPECT_EQ(get_environment(values_for(c.default_environment, c.packaged)), c.environment);
    EXPECT_EQ(get_backend_url(values_for(c.default_environment, c.packaged)), c.url);
    std::vector<std::string> expected;
    if (c.packaged) {
        expected.push_back(
            "[INFO] [wrenfold.config] Packaged build detected, using production environment");
    }
    // The URL line names the resolved environment. For example, the PackagedDev row logs the prod
    // address with "(environment: prod)" although its default is dev.
    expected.push_back("[INFO] [wrenfold.config] Using backend URL: " + std::string(c.url) +
                       " (environment: " + std::string(c.environment) + ")");
    EXPECT_EQ(log.messages(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FoundationConfigEnvironment,
    ::testing::Values(
        EnvironmentCase{"Prod", "prod", false, "prod", PROD},
        EnvironmentCase{"Staging", "staging", false, "staging", STAGING},
        EnvironmentCase{"Dev", "dev", false, "dev", DEV},
        // Unknown names (letter case counts) fall back to the dev address, named as given.
        EnvironmentCase{"UpperCaseProd", "Prod", false, "Prod", DEV},
        EnvironmentCase{"Unknown", "qa", false, "qa", DEV},
        EnvironmentCase{"Empty", "", false, "", DEV},
        // The bundle marker forces production, whatever the default says.
        EnvironmentCase{"PackagedDev", "dev", true, "prod", PROD}),
    [](const ::testing::TestParamInfo<EnvironmentCase>& info) {
        // gtest needs each generated test name to use only letters, digits or underscores, so
        // every row name is written that way.
        return std::string(info.param.name);
    });

struct ValidationCase {
    const char* name;
    ConfigValues values;
    bool valid;
    std::vector<std::string> lines;
};

// The Supabase URL is checked before the anon key. The production backend URL is checked only when
// the resolved environment is prod. Validation returns false at the first template placeholder and
// logs just that one error.
TEST(FoundationConfig, ValidationStopsAtTheFirstPlaceholder) {
    const std::string url_line =
        "[ERROR] [wrenfold.config] SUPABASE_URL must be configured with your actual Supabase "
        "project URL";
    const std::string key_line =
        "[ERROR] [wrenfold.config] SUPABASE_ANON_KEY must be configured with your actual Supabase "
        "anon key";
    const std::string prod_line =
        "[ERROR] [wrenfold.config] BACKEND_URL_PROD must be configured with your actual production "
        "API URL";
    // Takes the record by value and returns the changed copy, so each case starts from the same
    // untouched prod record.
    auto with = [](ConfigValues v, auto change) {
        change(v);
        return v;
    };
    const ConfigValues prod = values_for("prod");
    // The table shows three rules: empty strings do not count as placeholders, a placeholder
    // matches only with its exact letter case, and a packaged dev build is validated as prod.
    const std::vector<ValidationCase> cases = {
        {"real values", prod, true, {}},
        {"empty values are no placeholders",
         with(prod,
              [](auto& v) { v.supabase_url = v.supabase_anon_key = v.backend_url_prod = ""; }),
         true,
         {}},
        {"url placeholder",
         with(prod, [](auto& v) { v.supabase_url = TEMPLATE_SUPABASE_URL; }),
         false,
         {url_line}},
        {"both placeholders, only the first reported",
         with(prod,
              [](auto& v) {
                  v.supabase_url = TEMPLATE_SUPABASE_URL;
                  v.supabase_anon_key = TEMPLATE_SUPABASE_ANON_KEY;
              }),
         false,
         {url_line}},
        {"key placeholder",
         with(prod, [](auto& v) { v.supabase_anon_key = TEMPLATE_SUPABASE_ANON_KEY; }),
         false,
         {key_line}},
        {"prod placeholder in prod",
         with(prod, [](auto& v) { v.backend_url_prod = TEMPLATE_BACKEND_URL_PROD; }),
         false,
         {prod_line}},
        {"prod placeholder in staging",
         with(values_for("staging"),
              [](auto& v) { v.backend_url_prod = TEMPLATE_BACKEND_URL_PROD; }),
         true,
         {}},
        {"prod placeholder in a packaged dev build",
         with(values_for("dev", true),
              [](auto& v) { v.backend_url_prod = TEMPLATE_BACKEND_URL_PROD; }),
         false,
         {prod_line}},
        {"placeholder with other letter case",
         with(prod, [](auto& v) { v.supabase_anon_key = "Your-Anon-Key-Here"; }),
         true,
         {}},
    };
    // Each case gets its own LogCapture, so its expected lines are compared alone; SCOPED_TRACE
    // adds the case name to any failure.
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        EXPECT_EQ(validate_config(c.values), c.valid);
        EXPECT_EQ(log.messages(), c.lines);
    }
}

}  // namespace
}  // namespace wrenfold
