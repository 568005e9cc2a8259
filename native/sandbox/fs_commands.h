// The twelve file commands of the page, each confined to the app data root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "bus/coded_error.h"
#include "bus/command_table.h"

namespace velmora::sandbox {

// The root every command works under; called on each command, so a missing root
// is reported by the command that needs it.
using RootProvider = std::function<Result<std::filesystem::path>()>;

// One fs_read_range answer travels as base64 through the bus: bounded at 64 MiB.
inline constexpr std::uint64_t kMaxReadBytes = 67'108'864;

// Adds fs_exists, fs_stat, fs_list, fs_mkdirp, fs_rename, fs_remove, fs_remove_dir,
// fs_read_text, fs_write_text, fs_truncate, fs_append and fs_read_range, all background.
void register_fs_commands(CommandTable& table, RootProvider root);

// The temporary name an atomic write of `file_name` uses in the same folder:
// "." + name + "." + 12 lowercase hex digits of fresh random bytes + ".tmp".
std::string temp_name_for(std::string_view file_name);

// Replaces `path` with `bytes` atomically: a new temporary file beside it is
// written, flushed and moved over it, then the folder is flushed. The folder must
// exist. On failure the temporary file is gone and the old content untouched.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velmora::sandbox
