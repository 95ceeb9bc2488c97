// The release check: which version the maker's web site names as the newest, and whether it is
// newer than this one. Plain C++; knows nothing of windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/config.h"

namespace wrenfold {

// The release manifest on the maker's web site.
inline const std::string RELEASE_JSON_URL =
    std::string(WEBSITE_URL) + "/releases/wrenfold-release.json";

// One element of a version key: a number of the version, or the pre-release tag.
using VersionKeyElement = std::variant<std::int64_t, std::string>;
// The numbers of a version, then its pre-release tag and number ("stable", 999 for a release).
using VersionKey = std::vector<VersionKeyElement>;

// A version text that does not follow the grammar, or two keys that cannot be compared.
class VersionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "v.0.1.0-beta.1" -> 0, 1, 0, "beta", 1. Leading "v"s and then "."s are dropped; the part
// before the first "-" holds the dot-separated numbers, the part after it "tag[.number]".
// A number is decimal digits with optional white space around them and an optional leading "+";
// anything else, an empty number or one beyond 64 bits throws VersionError.
VersionKey parse_version(std::string_view version_str);

// True when `latest_version` is newer. Keys compare element by element; the first unequal pair
// decides (numbers by value, tags by character codes). A pair of a number and a tag cannot be
// compared: that, like a text that cannot be parsed, is logged as "Error comparing versions: ..."
// and answered with false.
bool is_newer_version(std::string_view current_version, std::string_view latest_version);

// What the manifest says about a newer release. Read from the manifest's "latest" object:
// members that are not texts count as absent (so a non-text `url` gives the site address as
// download address), `notes` keeps only its text elements, in order (a number or an object has
// no sensible bullet line), and a `notes` that is not an array gives no notes.
struct UpdateInfo {
    std::string version;  // exactly as the manifest writes it
    std::string url;
    std::string published_date;
    std::vector<std::string> notes;
};

struct ReleaseCheckOptions {
    std::string url = RELEASE_JSON_URL;
    // For connecting and for each wait for data, not for the whole exchange.
    std::chrono::milliseconds timeout{5000};
};

// One GET of the manifest. Redirects are followed as a browser follows them, but only to https
// addresses: a manifest fetched over plain HTTP could name any download address. Answers the
// newer release, or none when this version is up to date or the check failed in any way (each
// failure is logged on "wrenfold.utils.version_checker"). Never throws.
std::optional<UpdateInfo> check_for_updates(std::string_view current_version,
                                            const ReleaseCheckOptions& options = {});

}  // namespace wrenfold
