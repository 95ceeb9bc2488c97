/*
 * Wraps libcurl's URL parser to resolve a reference against a base URL and to read a URL's scheme.
 * Each call builds its own CURLU handle, which UrlHandle frees on every return path. Strings that
 * libcurl hands back are copied into std::string and then freed by CurlString.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <memory>

namespace wrenfold {
namespace {

struct UrlDeleter {
    void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
struct CurlStringDeleter {
    void operator()(char* text) const noexcept { curl_free(text); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Answers none on any parser error or a null result. The libcurl string is freed when `owned`
// leaves scope, after the copy is made.
std::optional<std::string> get_part(CURLU* handle, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(handle, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    const CurlString owned(raw);
    return std::string(owned.get());
}

}  // namespace

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
    const UrlHandle handle(curl_url());
    if (!handle) return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    // Setting a URL on a handle that already holds one resolves it against that one.
    if (curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    return get_part(handle.get(), CURLUPART_URL);
}

std::string url_scheme(const std::string& url) {
    const UrlHandle handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return {};
    }
    return get_part(handle.get(), CURLUPART_SCHEME).value_or(std::string());
}

}  // namespace wrenfold
