/*
 * Implements the small encodings that sign-in uses and reads a JWT's expiry. The base64url encoder
 * turns each three bytes into four 6-bit indices into one alphabet and never pads. The decoder
 * strips any '=' and rebuilds bytes from a running bit buffer. jwt_expiry splits the token at its
 * two dots, decodes the middle part with that decoder and reads its numeric exp claim.
 */
#include "auth/supabase_client.h"

// The small encodings the sign-in needs: unpadded base64url (PKCE, JWT parts), percent-encoding
// (the authorize URL, REST filters) and reading a JWT's expiry.
namespace wrenfold {
namespace {

// A character's position here is its 6-bit value: the encoder indexes this string and the decoder
// searches it.
constexpr std::string_view BASE64URL_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A missing or non-numeric claim gives nullopt. Numbers are read as double and truncated, so
// 1700000000.9 becomes 1700000000.
std::optional<std::int64_t> integer_claim(const Json& claims, const char* name) {
    const auto it = claims.find(name);
    if (it != claims.end() && it->is_number()) {
        return static_cast<std::int64_t>(it->get<double>());
    }
    return std::nullopt;
}

}  // namespace

std::string encode_base64url_unpadded(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += BASE64URL_ALPHABET[(v >> 18) & 63];
        out += BASE64URL_ALPHABET[(v >> 12) & 63];
        out += BASE64URL_ALPHABET[(v >> 6) & 63];
        out += BASE64URL_ALPHABET[v & 63];
    }
    // A trailing single byte gives two characters and a trailing pair gives three. For "ab", v =
    // 0x616200, which gives indices 24, 22 and 8, so the result is "YWI".
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += BASE64URL_ALPHABET[(v >> 18) & 63];
        out += BASE64URL_ALPHABET[(v >> 12) & 63];
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += BASE64URL_ALPHABET[(v >> 18) & 63];
        out += BASE64URL_ALPHABET[(v >> 12) & 63];
        out += BASE64URL_ALPHABET[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> decode_base64url_unpadded(std::string_view text) {
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    // A single leftover character holds only 6 bits, which is less than a byte, so no encoding
    // produces this length.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const size_t value = BASE64URL_ALPHABET.find(c);
        if (value == std::string_view::npos) {
            return std::nullopt;
        }
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        // Once at least eight bits are pending, the top eight become a byte and 0 to 5 bits carry
        // over; bits left at the end are dropped.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    return out;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // ASCII letters and digits only: std::isalnum follows the process locale, which Qt sets
        // from the environment, and a Latin-1 locale would pass bytes of UTF-8 text unencoded.
        const bool ascii_alnum = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                                 (byte >= 'a' && byte <= 'z');
        // Unreserved characters and those in keep pass through. Every other byte becomes %XX in
        // upper-case hex, so a space becomes %20 and UTF-8 é (C3 A9) becomes %C3%A9.
        if (ascii_alnum || c == '-' || c == '.' || c == '_' || c == '~' ||
            keep.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 15];
        }
    }
    return out;
}

std::optional<std::int64_t> jwt_expiry(std::string_view token) {
    const size_t first = token.find('.');
    const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        throw SupabaseError(SupabaseError::Kind::INVALID, "Invalid JWT structure");
    }
    const auto payload = decode_base64url_unpadded(token.substr(first + 1, second - first - 1));
    Json claims;
    try {
        // A payload that fails to decode or parse becomes a null Json, which the object check then
        // rejects with the structure error.
        claims = payload ? parse_json_text(*payload) : Json();
    } catch (const std::exception&) {
        claims = Json();
    }
    if (!claims.is_object()) {
        throw SupabaseError(SupabaseError::Kind::INVALID, "Invalid JWT structure");
    }
    return integer_claim(claims, "exp");
}

}  // namespace wrenfold
