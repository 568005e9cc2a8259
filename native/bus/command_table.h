// The command table: exact names, declared argument keys and types, and how each runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus/coded_error.h"

namespace velmora {

using json = nlohmann::json;

enum class ArgType {
  string,
  integer,  // non-negative, fits in 64 bits
  boolean,
  array,
  string_array,
  object,
  any,
  // Bytes: base64 text, or (from a shell that carries bytes as they are) a binary value.
  bytes,
};

struct ArgSpec {
  std::string key;
  ArgType type;
  bool optional = false;  // absent and null both mean "not given"
};

enum class Runs { direct, background };

// Arguments after decoding: every declared key is present with its declared type,
// or (optional keys only) absent. Accessors therefore cannot fail on declared keys.
class Args {
 public:
  explicit Args(json object) : obj_(std::move(object)) {}
  bool has(std::string_view key) const;
  const std::string& str(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  bool boolean(std::string_view key) const;
  const json& raw(std::string_view key) const;
  // The bytes of a `bytes` argument: a view of a binary value, or the base64 text
  // decoded into `scratch`. Nullopt when the text is not valid base64.
  std::optional<std::span<const std::uint8_t>> bytes(std::string_view key, std::vector<std::uint8_t>& scratch) const;
  const json& object() const { return obj_; }

 private:
  json obj_;
};

using Handler = std::function<Result<json>(const Args&)>;

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  Runs runs = Runs::background;
  Handler handler;
  // How a background body that ends abnormally is reported.
  std::string failure_prefix = "background task failed: ";
};

// Checks `args` against the declared specs. On failure returns the shell's own
// rejection text (never a CodedError), naming the argument and the command.
std::optional<std::string> decode_args(const Command& cmd, json args, json& decoded);

class CommandTable {
 public:
  void add(Command cmd);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// The shell's text for a name that is not in the table.
std::string unknown_command_text(std::string_view name);

}  // namespace velmora
