// JSON text to values and back, for the command bus. The same results as
// nlohmann's parse and dump, several times faster on the long base64 strings that
// carry file data (those dominate the bus's bytes).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velmora::platform {

// Nesting deeper than this is refused (no message of ours comes close).
inline constexpr int kMaxJsonDepth = 256;

// Strict RFC 8259 with UTF-8 checked; false on any error (out is then unspecified).
bool parse_json(std::string_view text, nlohmann::json& out);

// Compact text; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_json(const nlohmann::json& value);

}  // namespace velmora::platform
