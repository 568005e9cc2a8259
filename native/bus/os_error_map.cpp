/*
 * Maps a platform file error to one of the CodedError codes. The error kind is tried first, then
 * specific Windows error numbers. Anything else becomes eio.
 */
#include "bus/os_error_map.h"

namespace velmora {

const char* os_error_code(const platform::OsError& e) {
  using platform::ErrorKind;
  switch (e.kind) {
    case ErrorKind::not_found: return code::enoent;
    case ErrorKind::permission_denied: return code::eaccess;
    case ErrorKind::storage_full: return code::enospc;
    default: break;
  }
  if (e.space == platform::ErrorSpace::windows) {
    // Sharing and lock violations, then the two disk-full numbers.
    if (e.raw == 32 || e.raw == 33) return code::eaccess;
    if (e.raw == 39 || e.raw == 112) return code::enospc;
  }
  return code::eio;
}

}  // namespace velmora
