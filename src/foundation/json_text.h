#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wrenfold {

// Members keep their first-written order everywhere in the client.
using Json = nlohmann::ordered_json;

enum class JsonLayout {
    COMPACT,        // {"a":1,"b":[1,2]}
    SPACED,         // {"a": 1, "b": [1, 2]}
    INDENTED_CRLF,  // two-space indentation, CR LF line ends, no line end after the last "}"
};

// Every non-ASCII character (and U+007F) is written as a lower-case \uXXXX escape, with
// surrogate pairs above U+FFFF.
std::string to_json_text(const Json& value, JsonLayout layout);

// Strict parse: UTF-8 only, no byte-order mark. Throws std::runtime_error with a readable text.
Json parse_json_text(std::string_view text);

// Replaces `path` whole: writes a temporary file in the same folder, then renames it over the
// target, so a crash or a full disk never leaves a half-written file. `mode` (POSIX permission
// bits) applies to the new file from its creation on. Throws std::runtime_error on failure.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           std::optional<unsigned> mode = std::nullopt);

}  // namespace wrenfold
