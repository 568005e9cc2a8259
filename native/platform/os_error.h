// Operating-system failures as the platform layer reports them.
#pragma once

#include <string>

namespace velmora::platform {

// `unavailable`: the service behind the call is not running at all (no keyring daemon, no session bus).
enum class ErrorKind { not_found, permission_denied, storage_full, not_a_directory, is_a_directory, already_exists, unavailable, other };

// Where `raw` comes from, so the mapping can apply the right numeric rules.
enum class ErrorSpace { posix, windows };

struct OsError {
  ErrorKind kind = ErrorKind::other;
  int raw = 0;
  std::string text;  // the system's own description
  ErrorSpace space = ErrorSpace::posix;
};

}  // namespace velmora::platform
