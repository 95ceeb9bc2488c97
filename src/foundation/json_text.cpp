/*
 * Turns Json into text in three layouts and reads text back into Json strictly. to_json_text picks
 * a Style and recurses through write_value, which passes strings to write_string and doubles to
 * write_float. write_string decodes UTF-8 with decode_utf8 and escapes everything outside
 * printable ASCII. parse_json_text first rejects a byte-order mark, then scans the whole text with
 * decode_utf8. Only after that does it let nlohmann's parser read the text, and it rethrows that
 * parser's errors as std::runtime_error without the library prefix.
 */
#include "foundation/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace wrenfold {
namespace {

// Decodes one UTF-8 sequence at `pos`; strict: no overlong forms, no surrogates, nothing above
// U+10FFFF. Returns false on a malformed sequence.
bool decode_utf8(std::string_view text, std::size_t& pos, char32_t& code_point) {
    // Bytes are read as unsigned, so comparisons such as lead < 0x80 hold even where char is
    // signed.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    std::size_t length;
    char32_t minimum;
    if (lead < 0x80) {
        code_point = lead;
        ++pos;
        return true;
    }
    // The top bits of the lead byte give the length, and its low bits start the code point: 0xC3
    // gives length 2 and starting bits 0x03. Continuation bytes and 0xF8 to 0xFF used as leads
    // fail.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, code_point = lead & 0x07;
    } else {
        return false;
    }
    // A sequence cut short by the end of the text fails instead of reading past it.
    if (pos + length > text.size()) {
        return false;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            return false;
        }
        // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        code_point = (code_point << 6) | (byte(pos + i) & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
    if (code_point < minimum || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return false;
    }
    // pos moves only on success, so on failure it still marks the first byte of the bad sequence.
    pos += length;
    return true;
}

void append_u_escape(std::string& out, unsigned value) {
    char buffer[16];
    // Masked to 16 bits and printed as exactly four lower-case hex digits.
    std::snprintf(buffer, sizeof buffer, "\\u%04x", value & 0xFFFFu);
    out += buffer;
}

// A JSON string with every character outside printable ASCII escaped.
void write_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c;
        if (!decode_utf8(text, pos, c)) {
            // pos is the offset of the sequence that failed to decode.
            throw std::runtime_error("text is not valid UTF-8 at byte " + std::to_string(pos));
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c >= 0x20 && c <= 0x7E) {
                    out += static_cast<char>(c);
                } else if (c > 0xFFFF) {
                    const char32_t v = c - 0x10000;
                    append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
                    append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
                } else {
                    append_u_escape(out, static_cast<unsigned>(c));
                }
        }
    }
    out += '"';
}

// The shortest text that reads back as the same double, laid out as Python's repr: plain digits
// with at least one decimal while the decimal exponent lies in [-4, 16), else d.ddde+XX.
void write_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-Infinity" : "Infinity";
        return;
    }
    char buffer[64];
    // Scientific form with no precision gives the shortest digits that read back exactly: 12345.6
    // becomes "1.23456e+04".
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    int exponent = 0;
    // The '+' of the exponent is skipped before from_chars reads it; a '-' is read as part of the
    // number.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                    exponent);
    if (!mantissa.empty() && mantissa[0] == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char ch : mantissa) {
        if (ch != '.') {
            digits += ch;
        }
    }
    // For "1.23456e+04", digits is "123456" and point is 5, which gives "12345.6".
    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    // point in (-4, 16] is the same as exponent in [-4, 16).
    if (point > -4 && point <= 16) {
        // "1e-04" has point -3, so it is written as "0." followed by "000" and "1", which gives
        // "0.0001".
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= count) {
            out += digits;
            out.append(static_cast<std::size_t>(point - count), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(point));
            out += '.';
            out.append(digits, static_cast<std::size_t>(point));
        }
        return;
    }
    // Outside the range: 1e16 gives "1e+16" and 1.5e-05 gives "1.5e-05", with the exponent padded
    // to at least two digits.
    out += digits[0];
    if (count > 1) {
        out += '.';
        out.append(digits, 1);
    }
    char exponent_text[16];
    std::snprintf(exponent_text, sizeof exponent_text, "e%c%02d", exponent < 0 ? '-' : '+',
                  std::abs(exponent));
    out += exponent_text;
}

// item_separator goes between elements, key_separator between a key and its value; indented adds a
// line break and indentation before each element and before the closing bracket.
struct Style {
    const char* item_separator;
    const char* key_separator;
    bool indented;
};

// A CR LF line end followed by two spaces for each level of depth.
void newline(std::string& out, int depth) {
    out += "\r\n";
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write_value(std::string& out, const Json& value, const Style& style, int depth) {
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            write_float(out, value.get<double>());
            return;
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::object:
        case Json::value_t::array: {
            const bool is_object = value.is_object();
            out += is_object ? '{' : '[';
            // An empty container is written as "{}" or "[]" even in the indented layout, with no
            // line break inside.
            if (value.empty()) {
                out += is_object ? '}' : ']';
                return;
            }
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                // The separator comes before the line break, so in the indented layout each comma
                // ends the previous line.
                if (!first) {
                    out += style.item_separator;
                }
                first = false;
                if (style.indented) {
                    newline(out, depth + 1);
                }
                if (is_object) {
                    // Keys are escaped the same way, so a key that is not valid UTF-8 also throws.
                    write_string(out, it.key());
                    out += style.key_separator;
                }
                write_value(out, *it, style, depth + 1);
            }
            if (style.indented) {
                newline(out, depth);
            }
            out += is_object ? '}' : ']';
            return;
        }
        // These types fall through to the throw below.
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
    }
    throw std::runtime_error("value cannot be written as JSON");
}

}  // namespace

std::string to_json_text(const Json& value, JsonLayout layout) {
    static constexpr Style COMPACT_STYLE{",", ":", false};
    static constexpr Style SPACED_STYLE{", ", ": ", false};
    // The indented style uses a bare "," because a line break always follows it.
    static constexpr Style INDENTED_STYLE{",", ": ", true};
    const Style& style = layout == JsonLayout::COMPACT  ? COMPACT_STYLE
                         : layout == JsonLayout::SPACED ? SPACED_STYLE
                                                        : INDENTED_STYLE;
    std::string out;
    write_value(out, value, style, 0);
    return out;
}

Json parse_json_text(std::string_view text) {
    // The JSON reader would skip a byte-order mark silently; a file that carries one was not
    // written by this client, so it counts as broken.
    if (text.starts_with("\xEF\xBB\xBF")) {
        throw std::runtime_error("Unexpected UTF-8 BOM at the start of the text");
    }
    std::size_t pos = 0;
    // The whole text is checked before parsing, so a lone 0xFF at offset 10 is reported as
    // "invalid UTF-8: byte 0xff at position 10".
    while (pos < text.size()) {
        char32_t c;
        const std::size_t at = pos;
        if (!decode_utf8(text, pos, c)) {
            char byte_text[8];
            std::snprintf(byte_text, sizeof byte_text, "0x%02x",
                          static_cast<unsigned char>(text[at]));
            throw std::runtime_error("invalid UTF-8: byte " + std::string(byte_text) +
                                     " at position " + std::to_string(at));
        }
    }
    try {
        // Only Json::exception is caught and reworded; any other exception passes through
        // unchanged.
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        std::string_view what = e.what();
        // The prefix is stripped only when the message starts with "[json.exception" and contains
        // "] "; any other message is kept whole.
        if (const auto close = what.find("] ");
            what.starts_with("[json.exception") && close != std::string_view::npos) {
            what.remove_prefix(close + 2);
        }
        throw std::runtime_error(std::string(what));
    }
}

}  // namespace wrenfold
