/*
 * Finds the llama-server executable by trying candidate folders in order. The default candidate is
 * `engine` under the program's directory, with an extended-length drive prefix stripped first. A
 * folder counts only if the platform-named executable in it is a regular file.
 */
#include "engine/engine_locator.h"

#include "platform/files.h"
#include "platform/system.h"

namespace velmora::engine {

std::string engine_executable_name() {
#ifdef _WIN32
  return "llama-server.exe";
#else
  return "llama-server";
#endif
}

std::string strip_extended_prefix(std::string_view folder) {
  constexpr std::string_view prefix = "\\\\?\\";
  // At least a drive letter and a colon must follow the prefix: "\\?\C:" becomes "C:". "\\?\UNC\s"
  // is kept because 'N' is not ':'.
  if (folder.size() >= prefix.size() + 2 && folder.substr(0, prefix.size()) == prefix) {
    const char drive = folder[prefix.size()];
    const bool letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
    if (letter && folder[prefix.size() + 1] == ':') return std::string(folder.substr(prefix.size()));
  }
  return std::string(folder);
}

std::vector<std::filesystem::path> engine_folder_candidates() {
  return {platform::utf8_path(strip_extended_prefix(platform::executable_dir())) / "engine"};
}

std::optional<std::filesystem::path> locate_engine(const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    auto exe = folder / engine_executable_name();
    auto meta = platform::metadata(exe);
    // A failed metadata lookup, or an entry that is a directory or another non-file type, moves on
    // to the next folder.
    if (meta && meta->type == platform::EntryType::file) return exe;
  }
  return std::nullopt;
}

}  // namespace velmora::engine
