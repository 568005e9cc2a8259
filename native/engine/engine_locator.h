// Where llama-server is installed: the `engine` folder beside the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::engine {

// "llama-server" with the platform's executable suffix.
std::string engine_executable_name();

// A folder as the shell reports it, without an extended-length prefix in front of
// a drive letter ("\\?\C:\x" becomes "C:\x"; "\\?\UNC\..." stays as it is).
std::string strip_extended_prefix(std::string_view folder);

// The `engine` folders to try, in order.
std::vector<std::filesystem::path> engine_folder_candidates();

// The first candidate folder's executable that is an existing regular file.
std::optional<std::filesystem::path> locate_engine(const std::vector<std::filesystem::path>& folders);

}  // namespace velmora::engine
