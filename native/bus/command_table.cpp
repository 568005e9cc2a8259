/*
 * Declares commands and checks their arguments before a handler runs. decode_args keeps only the
 * declared keys that have the right type and builds the object that Args then reads. The Args
 * accessors assume that check has already passed. CommandTable maps exact names to commands, and a
 * duplicate name is a programming error.
 */
#include "bus/command_table.h"

#include <stdexcept>

#include "bus/base64.h"

namespace velmora {

bool Args::has(std::string_view key) const {
  auto it = obj_.find(key);
  // A key that is present but null counts as absent, the same rule decode_args uses.
  return it != obj_.end() && !it->is_null();
}

const json& Args::raw(std::string_view key) const {
  // A static null lets the returned reference outlive the call when the key is absent.
  static const json null_value;
  auto it = obj_.find(key);
  return it == obj_.end() ? null_value : *it;
}

// get_ref throws if the value is not a string. Inside a handler, run_guarded turns that into an
// eio reply.
const std::string& Args::str(std::string_view key) const { return raw(key).get_ref<const std::string&>(); }

std::uint64_t Args::u64(std::string_view key) const {
  const json& v = raw(key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Reached only for signed values, which `matches` has already limited to non-negative ones for
  // integer args.
  return static_cast<std::uint64_t>(v.get<std::int64_t>());
}

bool Args::boolean(std::string_view key) const { return raw(key).get<bool>(); }

std::optional<std::span<const std::uint8_t>> Args::bytes(std::string_view key,
                                                         std::vector<std::uint8_t>& scratch) const {
  const json& v = raw(key);
  if (v.is_binary()) {
    const auto& b = v.get_binary();
    // This view points into the Args object and is valid only while it lives.
    return std::span<const std::uint8_t>(b.data(), b.size());
  }
  auto decoded = base64::decode(v.get_ref<const std::string&>());
  if (!decoded) return std::nullopt;
  // The returned span points into `scratch`, so the caller must keep it unchanged while using the
  // bytes.
  scratch = std::move(*decoded);
  return std::span<const std::uint8_t>(scratch.data(), scratch.size());
}

namespace {

const char* expected_text(ArgType t) {
  switch (t) {
    case ArgType::string: return "a string";
    case ArgType::integer: return "a non-negative integer";
    case ArgType::boolean: return "a boolean";
    case ArgType::array: return "an array";
    case ArgType::string_array: return "an array of strings";
    case ArgType::object: return "an object";
    case ArgType::any: return "a value";
    // The page sends bytes as base64 text, so the message names a string.
    case ArgType::bytes: return "a string";
  }
  return "a value";
}

bool matches(ArgType t, const json& v) {
  switch (t) {
    case ArgType::string: return v.is_string();
    case ArgType::integer:
      // JSON numbers from the page arrive as unsigned, signed or (when written
      // with a fraction or exponent) floating; only whole, non-negative values pass.
      if (v.is_number_unsigned()) return true;
      // 5 passes and -1 fails. 5.0 is a float and fails too.
      if (v.is_number_integer()) return v.get<std::int64_t>() >= 0;
      return false;
    case ArgType::boolean: return v.is_boolean();
    case ArgType::array: return v.is_array();
    case ArgType::string_array:
      if (!v.is_array()) return false;
      for (const auto& item : v) {
        if (!item.is_string()) return false;
      }
      return true;
    case ArgType::object: return v.is_object();
    case ArgType::any: return true;
    // A binary value never comes out of JSON text: only a shell puts one here.
    case ArgType::bytes: return v.is_string() || v.is_binary();
  }
  return false;
}

std::string arg_error(const Command& cmd, const std::string& key, const std::string& why) {
  return "invalid args `" + key + "` for command `" + cmd.name + "`: " + why;
}

}  // namespace

std::optional<std::string> decode_args(const Command& cmd, json args, json& decoded) {
  // Null is accepted only for commands that declare no arguments. Every spec is then treated as
  // absent.
  if (!args.is_object() && !(args.is_null() && cmd.args.empty())) {
    return "invalid args for command `" + cmd.name + "`: the arguments must be an object";
  }
  // Undeclared keys in `args` are dropped, so handlers see only declared ones.
  decoded = json::object();
  for (const ArgSpec& spec : cmd.args) {
    auto it = args.is_object() ? args.find(spec.key) : args.end();
    bool absent = !args.is_object() || it == args.end() || it->is_null();
    if (absent) {
      // Optional keys that are absent or null are left out of `decoded` entirely, so `has` reports
      // false for them.
      if (spec.optional) continue;
      return arg_error(cmd, spec.key, "command " + cmd.name + " missing required key " + spec.key);
    }
    if (!matches(spec.type, *it)) {
      return arg_error(cmd, spec.key, std::string("expected ") + expected_text(spec.type));
    }
    // `args` was taken by value, so moving out of it is allowed.
    decoded[spec.key] = std::move(*it);  // a 64 MiB base64 text is not copied
  }
  return std::nullopt;
}

void CommandTable::add(Command cmd) {
  std::string name = cmd.name;
  // std::less<> lets `find` look up by string_view without building a string.
  if (!commands_.emplace(name, std::move(cmd)).second) {
    throw std::logic_error("command registered twice: " + name);
  }
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  // std::map yields the names in sorted order.
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

std::string unknown_command_text(std::string_view name) {
  // Deliberately not "code: message" shaped, so the page sees it as the shell's text.
  std::string shown(name.substr(0, 128));
  return "Command " + shown + " not found";
}

}  // namespace velmora
