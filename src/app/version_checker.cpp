/*
 * Fetches the release manifest, reads the newest version it names and decides whether that is
 * newer than the running one. check_for_updates chains get_following_redirects and
 * fetch_release_json, which turn every transport, status or parse problem into RequestFailure,
 * with read_manifest, which walks "wrenfold" then "latest" then "version". Version texts become
 * VersionKey vectors through parse_version, split and read_number, and compare_keys orders two
 * keys for is_newer_version. Every exception stops in check_for_updates or is_newer_version, where
 * it is logged on the logger that log() keeps in a function-local static.
 */
#include "app/version_checker.h"

#include <algorithm>
#include <limits>

#include "foundation/json_text.h"
#include "foundation/logger_service.h"
#include "net/http_client.h"
#include "net/url.h"

namespace wrenfold {
namespace {

const Logger& log() {
    static Logger& logger = get_logger("utils.version_checker");
    return logger;
}

constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";
// Browsers give up after 20 redirects; a manifest behind more is misconfigured.
constexpr int MAX_REDIRECTS = 20;

// Always answers at least one piece: "" gives one empty piece, and "1..2" split on '.' gives "1",
// "", "2". Empty pieces are rejected later by read_number.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// Decimal digits, optionally with white space around them and a "+" in front.
std::int64_t read_number(std::string_view piece, std::string_view version) {
    // Trims the white space at both ends before dropping the sign: " +12 " becomes "+12", then
    // "12". A piece of only white space leaves digits empty, which is rejected as invalid.
    const std::size_t first = piece.find_first_not_of(WHITE_SPACE);
    std::string_view digits;
    if (first != std::string_view::npos) {
        digits = piece.substr(first, piece.find_last_not_of(WHITE_SPACE) - first + 1);
    }
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const auto invalid = [&](std::string_view why) {
        return VersionError(std::string(why) + " '" + std::string(piece) + "' in version '" +
                            std::string(version) + "'");
    };
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        throw invalid("invalid number");
    }
    std::int64_t value = 0;
    for (const char c : digits) {
        const int digit = c - '0';
        // Checks before multiplying that value * 10 + digit stays within int64. Example: value
        // 922337203685477580 with digit 8 exceeds (max - 8) / 10 = 922337203685477579 and throws,
        // while digit 7 passes and gives exactly the maximum.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            throw invalid("number too large");
        }
        value = value * 10 + digit;
    }
    return value;
}

std::string describe(const VersionKeyElement& element) {
    if (const auto* number = std::get_if<std::int64_t>(&element)) return std::to_string(*number);
    return "'" + std::get<std::string>(element) + "'";
}

// Negative, zero or positive as `a` is older, equal or newer than `b`.
int compare_keys(const VersionKey& a, const VersionKey& b) {
    // Once all common elements are equal, the longer key counts as newer.
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] == b[i]) continue;
        // A number facing a tag at the same position throws. For example, "1.2" against "1.2.0"
        // meets "stable" against 0 at index 2.
        if (a[i].index() != b[i].index()) {
            throw VersionError("cannot compare " + describe(a[i]) + " with " + describe(b[i]));
        }
        // Both elements hold the same alternative here, so the variant's < compares numbers by
        // value and tags by character codes. "stable" is greater than "beta", so a release beats
        // its betas.
        return a[i] < b[i] ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A failure of the request itself: no answer, an error status, a body that is not JSON.
class RequestFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Any other 3xx status, such as 304, is treated as the final answer.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address without its query and fragment, for log lines.
std::string without_query(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

HttpResponse get_following_redirects(const ReleaseCheckOptions& options) {
    std::string url = options.url;
    for (int redirects = 0;; ++redirects) {
        HttpRequest request;
        request.url = url;
        request.timeouts.connect = options.timeout;
        request.timeouts.read = options.timeout;
        HttpResponse response = HttpClient().send(request);
        // No answer at all, for example a connection error or a time-out, fails with the client's
        // error text.
        if (!response.received()) throw RequestFailure(response.error_text);
        const std::optional<std::string> location = response.header("Location");
        // A redirect without a target is the final answer, as it is in a browser.
        if (!is_redirect(response.status) || !location) return response;
        // Redirects counts the hops already followed, so the 21st redirect answer throws and at
        // most 20 are followed.
        if (redirects == MAX_REDIRECTS) {
            throw RequestFailure("More than " + std::to_string(MAX_REDIRECTS) + " redirects");
        }
        // Location may be relative, so it is resolved against the address just requested.
        const std::optional<std::string> next = resolve_url(url, *location);
        if (!next) throw RequestFailure("Redirect to an invalid address");
        // Only redirect targets are checked here; options.url itself is requested as given.
        if (url_scheme(*next) != "https") {
            throw RequestFailure("Refused to follow a redirect to a non-https address (" +
                                 without_query(*next) + ")");
        }
        url = *next;
    }
}

Json fetch_release_json(const ReleaseCheckOptions& options) {
    const HttpResponse response = get_following_redirects(options);
    // Any status outside 400 to 599 goes on to parsing, including a redirect without a Location.
    if (response.status >= 400 && response.status <= 599) {
        throw RequestFailure("Server answered " + std::to_string(response.status) + " " +
                             response.reason);
    }
    try {
        return parse_json_text(response.body);
    } catch (const std::exception& e) {
        throw RequestFailure(std::string("The reply is not JSON: ") + e.what());
    }
}

// Null, false, zero, and an empty text, array or object.
bool is_empty_value(const Json& value) {
    // The default case covers null and discarded values, which count as empty. Numbers compare as
    // doubles, so 0, 0.0 and -0.0 are all empty.
    switch (value.type()) {
        case Json::value_t::boolean:
            return !value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value.get<double>() == 0.0;
        case Json::value_t::string:
            return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return value.empty();
        case Json::value_t::binary:
            return value.get_binary().empty();
        default:
            return true;
    }
}

// A member of an object, or an empty object when it is absent.
Json member(const Json& object, const char* name) {
    // An absent "wrenfold" gives an empty object, which passes the is_object check. Its empty
    // "latest" then ends in a warning, not an error.
    const auto found = object.find(name);
    return found == object.end() ? Json::object() : *found;
}

std::string text_member(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

UpdateInfo update_info_from(const Json& latest) {
    UpdateInfo info;
    // Cannot throw: read_manifest reaches this only after checking that "version" exists and is a
    // text.
    info.version = latest.at("version").get<std::string>();
    info.url = text_member(latest, "url");
    info.published_date = text_member(latest, "published_date");
    if (const auto notes = latest.find("notes"); notes != latest.end() && notes->is_array()) {
        for (const Json& note : *notes) {
            if (note.is_string()) info.notes.push_back(note.get<std::string>());
        }
    }
    return info;
}

// Wrong types for the manifest, "wrenfold" or a non-empty "latest" throw runtime_error, which
// check_for_updates logs as unexpected. An empty "latest" or "version" only warns and answers
// none.
std::optional<UpdateInfo> read_manifest(const Json& data, std::string_view current_version) {
    if (!data.is_object()) {
        throw std::runtime_error(std::string("the release JSON is ") + data.type_name() +
                                 ", not an object");
    }
    const Json wrenfold = member(data, "wrenfold");
    if (!wrenfold.is_object()) {
        throw std::runtime_error(std::string("'wrenfold' is ") + wrenfold.type_name() +
                                 ", not an object");
    }
    const Json latest = member(wrenfold, "latest");
    if (is_empty_value(latest)) {
        log().warning("No version information found in release JSON");
        return std::nullopt;
    }
    if (!latest.is_object()) {
        throw std::runtime_error(std::string("'latest' is ") + latest.type_name() +
                                 ", not an object");
    }
    const auto version = latest.find("version");
    if (version == latest.end() || is_empty_value(*version)) {
        log().warning("Version field missing in release JSON");
        return std::nullopt;
    }
    bool newer = false;
    if (version->is_string()) {
        newer = is_newer_version(current_version, version->get_ref<const std::string&>());
    } else {
        // After this error, newer stays false, so the "up to date" line below is logged as well.
        log().error(std::string("Error comparing versions: the version is ") +
                    version->type_name() + ", not a text");
    }
    if (!newer) {
        log().info("Current version " + std::string(current_version) + " is up to date");
        return std::nullopt;
    }
    log().info("New version available: " + version->get<std::string>() +
               " (current: " + std::string(current_version) + ")");
    return update_info_from(latest);
}

}  // namespace

VersionKey parse_version(std::string_view version_str) {
    std::string_view rest = version_str;
    // Drops leading v's, then leading dots: "vv..1.0" becomes "1.0". The min guards against npos:
    // "vvv" becomes "", whose single empty piece makes read_number throw.
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of('v')));
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of('.')));

    // Only the first two parts are read; "1.0-rc.1-x" keys as 1, 0, "rc", 1.
    const std::vector<std::string_view> parts = split(rest, '-');
    VersionKey key;
    for (const std::string_view piece : split(parts[0], '.')) {
        key.emplace_back(read_number(piece, version_str));
    }
    // A missing or empty tag ("1.0" or "1.0-") means a release, "stable" 999, which ranks above
    // any numbered pre-release with the same tag.
    if (parts.size() < 2 || parts[1].empty()) {
        key.emplace_back(std::string("stable"));
        key.emplace_back(std::int64_t{999});
        return key;
    }
    const std::vector<std::string_view> pre_release = split(parts[1], '.');
    // The tag is kept verbatim, and a tag without a number gets 0: "1.0-beta" gives 1, 0, "beta",
    // 0.
    key.emplace_back(std::string(pre_release[0]));
    key.emplace_back(pre_release.size() > 1 ? read_number(pre_release[1], version_str)
                                            : std::int64_t{0});
    return key;
}

bool is_newer_version(std::string_view current_version, std::string_view latest_version) {
    try {
        const VersionKey current = parse_version(current_version);
        const VersionKey latest = parse_version(latest_version);
        // Equal keys answer false, so only a strictly newer manifest version triggers an update.
        return compare_keys(latest, current) > 0;
    } catch (const std::exception& e) {
        log().error(std::string("Error comparing versions: ") + e.what());
        return false;
    }
}

std::optional<UpdateInfo> check_for_updates(std::string_view current_version,
                                            const ReleaseCheckOptions& options) {
    try {
        // Exceptions from read_manifest land in the std::exception branch, while fetch problems
        // land in the RequestFailure branch.
        return read_manifest(fetch_release_json(options), current_version);
    } catch (const RequestFailure& e) {
        log().error(std::string("Failed to check for updates: ") + e.what());
    } catch (const std::exception& e) {
        log().error(std::string("Unexpected error checking for updates: ") + e.what());
    } catch (...) {
        // This last catch keeps any other thrown value from escaping, so the function answers none
        // rather than throwing.
        log().error("Unexpected error checking for updates: unknown error");
    }
    return std::nullopt;
}

}  // namespace wrenfold
