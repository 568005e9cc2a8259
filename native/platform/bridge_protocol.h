// The page-to-host message format shared by both shells, and the key check that
// comes before anything else.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::platform {

// A 64 MiB append travels as about 85 MiB of base64, plus the envelope.
inline constexpr std::size_t kMaxMessageBytes = 96u * 1024u * 1024u;

struct BridgeMessage {
  std::string command;
  nlohmann::json args;
};

// Requests that carry the key in a header (browser mode; the window's byte
// commands) send it as hex of its bytes: Z85 text holds characters that do not
// survive header handling everywhere.
inline constexpr const char* kKeyHeader = "X-Velmora-Key";
std::string key_header_value(std::string_view key);

// The window's byte commands: the arguments' JSON text, percent-encoded, in one
// header, and the name of the argument the request body fills in another.
inline constexpr const char* kArgsHeader = "X-Velmora-Args";
inline constexpr const char* kBytesHeader = "X-Velmora-Bytes";

// Compares in time independent of where the texts differ.
bool keys_equal(std::string_view a, std::string_view b);

// The window shell's message: {"key": ..., "cmd": ..., "args": {...}} as JSON text.
// Returns the shell's refusal text when the message is oversized, not JSON, lacks
// the key or carries another one, or has no command name.
std::variant<BridgeMessage, std::string> parse_bridge_message(std::string_view text, std::string_view key);

// Browser mode: command name from the request path, arguments from the body.
std::variant<nlohmann::json, std::string> parse_bridge_args(std::string_view body);

// The page script that the window shell injects before any page script runs.
std::string bridge_script(std::string_view key, std::string_view handler_name);

}  // namespace velmora::platform
