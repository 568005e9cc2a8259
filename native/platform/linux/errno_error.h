// errno values as the platform layer reports them (Linux files only).
#pragma once

#include <cerrno>
#include <system_error>

#include "platform/os_error.h"

namespace velmora::platform {

// Builds an OsError from an errno value, keeping the raw number, the POSIX space and the system's
// message. Only the listed codes get a specific kind: ENOSPC and EDQUOT both become storage_full,
// EACCES and EPERM both become permission_denied, and every other value becomes other.
inline OsError os_error(int err) {
  OsError e;
  e.raw = err;
  e.space = ErrorSpace::posix;
  e.text = std::generic_category().message(err);
  switch (err) {
    case ENOENT: e.kind = ErrorKind::not_found; break;
    case EACCES:
    case EPERM: e.kind = ErrorKind::permission_denied; break;
    case ENOSPC:
    case EDQUOT: e.kind = ErrorKind::storage_full; break;
    case ENOTDIR: e.kind = ErrorKind::not_a_directory; break;
    case EISDIR: e.kind = ErrorKind::is_a_directory; break;
    case EEXIST: e.kind = ErrorKind::already_exists; break;
    default: e.kind = ErrorKind::other; break;
  }
  return e;
}

// Reads errno at the moment of the call, so it must come straight after the failing call, before
// anything else that may set errno.
inline OsError last_error() { return os_error(errno); }

}  // namespace velmora::platform
