// sys_free_bytes: the free space the user may fill on the volume holding a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "bus/coded_error.h"
#include "sandbox/free_space.h"

namespace velmora {

// The command: `text` confined to `root` first.
Result<std::uint64_t> sys_free_bytes(const std::filesystem::path& root, std::string_view text);

}  // namespace velmora
