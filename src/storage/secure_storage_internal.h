// Helpers shared by the files of the secure-storage module; not part of its interface.
#pragma once

#include <string>
#include <string_view>

#include "foundation/json_text.h"
#include "foundation/logger_service.h"

namespace wrenfold::storage_detail {

// The module's one logger, "wrenfold.utils.secure_storage".
Logger& log();

// Python-style name of a JSON value's kind, for "Expected dict, got list".
std::string kind_name(const Json& value);

// A JSON parser's message without the text it quotes ("last read: '...'"), which may be part
// of a token or a key.
std::string without_quoted_input(std::string message);

// Raw SHA-256 digest (32 bytes) and its lower-case hex form.
std::string sha256(std::string_view data);
std::string to_hex(std::string_view bytes);

}  // namespace wrenfold::storage_detail
