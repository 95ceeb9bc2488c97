#pragma once

#include <optional>
#include <string>

namespace wrenfold {

// Resolves `reference` against `base` as a browser resolves a link or an HTTP Location header
// (RFC 3986): an absolute reference stands alone, "//host/x" keeps the base's scheme, "/x",
// "x", "../x", "?q" and "#f" are taken relative to the base. Answers none when the base or
// the result is not a URL of a scheme libcurl knows.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

// The scheme of an absolute URL in lower case ("https"), or "" when the text is not a URL.
std::string url_scheme(const std::string& url);

}  // namespace wrenfold
