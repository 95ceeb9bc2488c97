/*
 * Works out the running environment and backend address from a ConfigValues, and checks that the
 * compiled-in values are no longer template placeholders. Each overload without arguments builds a
 * ConfigValues from the compiled-in constants, with packaged_build taken from is_packaged_build(),
 * and hands it to the overload that takes values. A packaged build always resolves to "prod";
 * otherwise default_environment is used as given. Chosen URLs and failed checks are logged on
 * "wrenfold.config".
 */
#include "foundation/config.h"

#include <map>

#include "foundation/logger_service.h"

namespace wrenfold {
namespace {

Logger& config_log() {
    // Looked up once, on the first call; later calls reuse the same reference.
    static Logger& logger = get_logger_by_full_name("wrenfold.config");
    return logger;
}

}  // namespace

// A native build is never unpacked by a self-extracting bundle, so it never carries the bundle's
// resource-directory marker.
bool is_packaged_build() { return false; }

std::string get_environment(const ConfigValues& values) {
    if (values.packaged_build) {
        return "prod";
    }
    // The name is not checked here, so an unknown value such as "qa" comes back unchanged, and
    // is_production, is_development and is_staging are all false for it.
    return std::string(values.default_environment);
}

std::string get_environment() {
    return get_environment(ConfigValues{.packaged_build = is_packaged_build()});
}

bool is_production() { return get_environment() == "prod"; }
bool is_development() { return get_environment() == "dev"; }
bool is_staging() { return get_environment() == "staging"; }

std::string get_backend_url(const ConfigValues& values) {
    std::string environment;
    if (values.packaged_build) {
        environment = "prod";
        config_log().info("Packaged build detected, using production environment");
    } else {
        environment = std::string(values.default_environment);
    }
    // Built from the given values on each call, so a test can supply any URLs.
    const std::map<std::string, std::string_view, std::less<>> url_map = {
        {"dev", values.backend_url_dev},
        {"staging", values.backend_url_staging},
        {"prod", values.backend_url_prod},
    };
    const auto found = url_map.find(environment);
    // An environment outside the three names falls back to the dev URL: default_environment "qa"
    // yields backend_url_dev, while the log line still reports "qa".
    const std::string url(found != url_map.end() ? found->second : values.backend_url_dev);
    config_log().info("Using backend URL: " + url + " (environment: " + environment + ")");
    return url;
}

std::string get_backend_url() {
    return get_backend_url(ConfigValues{.packaged_build = is_packaged_build()});
}

// The checks stop at the first failure, so at most one error is logged. The production URL
// placeholder counts only when the environment resolves to "prod".
bool validate_config(const ConfigValues& values) {
    if (values.supabase_url == TEMPLATE_SUPABASE_URL) {
        config_log().error("SUPABASE_URL must be configured with your actual Supabase project URL");
        return false;
    }
    if (values.supabase_anon_key == TEMPLATE_SUPABASE_ANON_KEY) {
        config_log().error(
            "SUPABASE_ANON_KEY must be configured with your actual Supabase anon key");
        return false;
    }
    if (get_environment(values) == "prod" && values.backend_url_prod == TEMPLATE_BACKEND_URL_PROD) {
        config_log().error(
            "BACKEND_URL_PROD must be configured with your actual production API URL");
        return false;
    }
    return true;
}

bool validate_config() {
    return validate_config(ConfigValues{.packaged_build = is_packaged_build()});
}

}  // namespace wrenfold
