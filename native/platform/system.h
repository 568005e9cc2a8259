// Process-wide facilities: random bytes, environment, text case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"

namespace velmora::platform {

// Cryptographically secure random bytes. Aborts the process if the system cannot
// give them: nothing that asks for them can continue safely without.
void random_bytes(void* out, std::size_t n);
// The same, for a caller that can report the failure instead: false when the
// system gave no random bytes (the buffer is then not to be used).
bool try_random_bytes(void* out, std::size_t n) noexcept;
inline std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (n > 0) random_bytes(out.data(), n);
  return out;
}

std::optional<std::string> get_env(const char* name);
// Empty on success, else the system's text.
std::optional<OsError> set_env(const char* name, const std::string& value);

// Full Unicode lower-casing of UTF-8 text (invalid sequences are kept as they are).
std::string unicode_lower(std::string_view utf8);

// The folder that holds the running executable.
std::string executable_dir();

}  // namespace velmora::platform
