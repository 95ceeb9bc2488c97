// Reading a token pair out of a callback URL (AuthService::handle_callback_url).
#include <openssl/crypto.h>

#include <map>
#include <string_view>

#include "auth/auth_service.h"

namespace wrenfold {
namespace {

// OPENSSL_cleanse overwrites the bytes first, because clear() alone only sets the length to zero
// and leaves the old characters in the buffer.
void wipe(std::string& secret) {
    if (!secret.empty()) {
        OPENSSL_cleanse(secret.data(), secret.size());
    }
    secret.clear();
}

// Returns -1 for anything that is not a hex digit, so form_decode can leave a malformed escape as
// it stands.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '+' becomes a space and "%XX" its byte; a '%' without two hex digits after it is copied as is.
// Example: "a%2Bb+c" gives "a+b c", while "50%" stays "50%".
std::string form_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Form-encoded parameters: pairs without "=" or with an empty value are left out, and of a name
// given twice the first value counts.
std::map<std::string, std::string> parse_form(std::string_view text) {
    // Example: "access_token=&access_token=x&flag" gives only access_token = "x": the empty value
    // and the pair without "=" are skipped, and a later "access_token=y" would be ignored.
    std::map<std::string, std::string> values;
    while (!text.empty()) {
        const size_t end = text.find('&');
        const std::string_view pair = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const size_t equals = pair.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        std::string value = form_decode(pair.substr(equals + 1));
        if (!value.empty()) {
            values.emplace(form_decode(pair.substr(0, equals)), std::move(value));
        }
    }
    return values;
}

}  // namespace

// The fragment is cut off before the query is looked for, so a '?' inside the fragment never
// starts a query. Any exception becomes an AuthResult with its message as the error.
AuthResult AuthService::handle_callback_url(const std::string& callback_url) {
    try {
        std::string_view url = callback_url;
        std::string_view fragment;
        if (const size_t hash = url.find('#'); hash != std::string_view::npos) {
            fragment = url.substr(hash + 1);
            url = url.substr(0, hash);
        }
        std::string_view query;
        if (const size_t mark = url.find('?'); mark != std::string_view::npos) {
            query = url.substr(mark + 1);
        }
        // The fragment is tried first. A part holding only one of the tokens is wiped and the next
        // part is tried; once both are found, the sign-in's result is returned even if it failed,
        // and the query is not consulted.
        for (const std::string_view part : {fragment, query}) {
            if (part.empty()) {
                continue;
            }
            std::map<std::string, std::string> values = parse_form(part);
            const auto access = values.find("access_token");
            const auto refresh = values.find("refresh_token");
            std::optional<AuthResult> result;
            if (access != values.end() && refresh != values.end()) {
                result = handle_auth_callback(access->second, refresh->second);
            }
            // Either token alone is still a secret.
            for (auto& [name, value] : values) {
                wipe(value);
            }
            if (result) {
                return *result;
            }
        }
        // Reached when neither part held both tokens, including a URL with no '#' and no '?'.
        AuthResult result;
        result.error = "No tokens found in callback URL";
        return result;
    } catch (const std::exception& error) {
        AuthResult result;
        result.error = error.what();
        return result;
    }
}

}  // namespace wrenfold
