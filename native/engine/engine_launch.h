// What an engine is started with: the checked numbers, the command line and the
// environment. Pure, so every rule is testable without a process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/coded_error.h"
#include "platform/process.h"

namespace velmora::engine {

struct LaunchNumbers {
  std::uint64_t context_tokens = 0;
  std::uint64_t threads = 0;
  std::optional<std::uint64_t> batch_tokens;
};

// The range checks of engine_start, in order; the first failure wins.
Status check_launch_numbers(const LaunchNumbers& numbers);

struct Launch {
  bool embed = false;
  std::uint16_t port = 0;
  std::uint32_t context_tokens = 0;
  std::uint32_t threads = 0;
  std::optional<std::uint32_t> batch_tokens;
  std::optional<bool> flash_attention;
  std::vector<std::string> extra;  // already normalised
  std::string model_path;
  std::optional<std::string> projector_path;
};

// llama-server's arguments (without the program name). The API key is never among them.
std::vector<std::string> engine_arguments(const Launch& launch);

// The host's environment without any LLAMA_* variable (ASCII case-insensitive),
// then LLAMA_API_KEY set to `api_key`.
platform::EnvList engine_environment(const platform::EnvList& host_env, const std::string& api_key);

// 32 random bytes as 64 lowercase hexadecimal characters.
std::string make_api_key();

}  // namespace velmora::engine
