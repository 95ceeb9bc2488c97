#pragma once

#include <string>
#include <string_view>

#include "build_config.h"

namespace wrenfold {

// The application version: shown to the user, sent to the backend, compared with releases.
inline constexpr std::string_view APP_VERSION = "v.0.1.0-beta.1";

inline constexpr std::string_view SUPABASE_URL = build::SUPABASE_URL;
inline constexpr std::string_view SUPABASE_ANON_KEY = build::SUPABASE_ANON_KEY;
inline constexpr std::string_view BACKEND_URL_DEV = build::BACKEND_URL_DEV;
inline constexpr std::string_view BACKEND_URL_STAGING = build::BACKEND_URL_STAGING;
inline constexpr std::string_view BACKEND_URL_PROD = build::BACKEND_URL_PROD;
inline constexpr std::string_view DEFAULT_ENVIRONMENT = build::DEFAULT_ENVIRONMENT;
inline constexpr std::string_view WEBSITE_URL = build::WEBSITE_URL;
inline constexpr bool SAVE_LOGS = build::SAVE_LOGS;

bool is_packaged_build();
std::string get_environment();
bool is_production();
bool is_development();
bool is_staging();
// Base address of the transcription backend for the current environment; logs which one.
std::string get_backend_url();
// False (after one error line on "wrenfold.config") when a constant is still a template
// placeholder.
bool validate_config();

// The placeholders of the configuration template; never used as addresses.
inline constexpr std::string_view TEMPLATE_SUPABASE_URL = "https://your-project.supabase.co";
inline constexpr std::string_view TEMPLATE_SUPABASE_ANON_KEY = "your-anon-key-here";
inline constexpr std::string_view TEMPLATE_BACKEND_URL_PROD = "https://your-api-domain.com";

// The rules above over an explicit set of values, so every combination can be checked without
// rebuilding. The functions above apply them to the compiled-in constants.
struct ConfigValues {
    std::string_view supabase_url = SUPABASE_URL;
    std::string_view supabase_anon_key = SUPABASE_ANON_KEY;
    std::string_view backend_url_dev = BACKEND_URL_DEV;
    std::string_view backend_url_staging = BACKEND_URL_STAGING;
    std::string_view backend_url_prod = BACKEND_URL_PROD;
    std::string_view default_environment = DEFAULT_ENVIRONMENT;
    bool packaged_build = false;  // the bundle resource-directory marker
};
std::string get_environment(const ConfigValues& values);
std::string get_backend_url(const ConfigValues& values);
bool validate_config(const ConfigValues& values);

}  // namespace wrenfold
