// Copying one file into a new file, as the system's own copy does.
#pragma once

#include <filesystem>

#include "platform/files.h"

namespace velmora::platform {

// Copies the regular file `from` (links followed) to `to`, which must not exist:
// the bytes, the permission bits and the times. Refuses anything but a regular
// file (a pipe or a device would never end). On failure whatever this call wrote
// at `to` is removed again (an existing file there is never touched).
OsStatus copy_file_new(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velmora::platform
