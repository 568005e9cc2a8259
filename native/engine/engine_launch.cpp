/*
 * Turns a start request into what llama-server is launched with. check_launch_numbers range-checks
 * the sizes, engine_arguments assembles the argument list, engine_environment builds an
 * environment whose only LLAMA_ variable is the key, and make_api_key draws that key from platform
 * random bytes. The functions share no state and can be called in any order.
 */
#include "engine/engine_launch.h"

#include <array>

#include "platform/system.h"

namespace velmora::engine {

Status check_launch_numbers(const LaunchNumbers& n) {
  // Inclusive ranges; 1048576 is 2^20 tokens.
  if (n.context_tokens < 256 || n.context_tokens > 1'048'576) {
    return CodedError{code::invalid_request, "contextTokens must be between 256 and 1048576"};
  }
  if (n.threads < 1 || n.threads > 256) return CodedError{code::invalid_request, "threads must be between 1 and 256"};
  // Checked only when batch tokens were given.
  if (n.batch_tokens && (*n.batch_tokens < 32 || *n.batch_tokens > 65'536)) {
    return CodedError{code::invalid_request, "batchTokens must be between 32 and 65536"};
  }
  return {};
}

std::vector<std::string> engine_arguments(const Launch& l) {
  // The server binds to loopback only, and the thread count feeds both -t and -tb.
  std::vector<std::string> a{
      "--host", "127.0.0.1", "--port", std::to_string(l.port), "--no-webui", "--offline", "--no-log-prefix",
      "--log-verbosity", "4", "-c", std::to_string(l.context_tokens), "-t", std::to_string(l.threads), "-tb",
      std::to_string(l.threads),
  };
  if (l.batch_tokens) {
    // One value sets both -b and -ub.
    a.insert(a.end(), {"-b", std::to_string(*l.batch_tokens), "-ub", std::to_string(*l.batch_tokens)});
  }
  // Absent means no flag at all; true gives "-fa on" and false gives "-fa off".
  if (l.flash_attention) a.insert(a.end(), {"-fa", *l.flash_attention ? "on" : "off"});
  if (l.embed) a.push_back("--embedding");
  // Extras come after the fixed options and before -m, in their normalised order.
  a.insert(a.end(), l.extra.begin(), l.extra.end());
  a.insert(a.end(), {"-m", l.model_path});
  // --no-mmproj is passed explicitly when no projector is given.
  if (l.projector_path) {
    a.insert(a.end(), {"--mmproj", *l.projector_path});
  } else {
    a.push_back("--no-mmproj");
  }
  return a;
}

namespace {

bool is_llama_variable(std::string_view name) {
  constexpr std::string_view prefix = "LLAMA_";
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    // Only ASCII letters are folded, so "llama_x" and "Llama_X" are both removed.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

platform::EnvList engine_environment(const platform::EnvList& host_env, const std::string& api_key) {
  platform::EnvList env;
  env.reserve(host_env.size() + 1);
  for (const auto& entry : host_env) {
    // With every inherited LLAMA_ entry dropped, the appended LLAMA_API_KEY is the only one.
    if (!is_llama_variable(entry.first)) env.push_back(entry);
  }
  env.emplace_back("LLAMA_API_KEY", api_key);
  return env;
}

std::string make_api_key() {
  std::array<unsigned char, 32> bytes{};
  platform::random_bytes(bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(64);
  for (unsigned char b : bytes) {
    // High nibble first: byte 0xAB becomes "ab".
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0x0F]);
  }
  return key;
}

}  // namespace velmora::engine
