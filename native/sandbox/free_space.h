// The free space the user may fill on the volume holding a path.
#pragma once

#include <cstdint>
#include <filesystem>

#include "bus/coded_error.h"

namespace velmora {

inline constexpr const char* kNoExistingFolder = "no existing folder for this path";

// The path itself when it is a folder, else the nearest folder above it that
// exists (a file gives its folder). enoent when there is none.
Result<std::filesystem::path> nearest_existing_folder(const std::filesystem::path& p);

// Bytes available to this user at `p` (walking up as above); eio with the
// system's text when the query fails.
Result<std::uint64_t> free_bytes_at(const std::filesystem::path& p);

}  // namespace velmora
