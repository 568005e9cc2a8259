// The per-user app data root and its fixed subfolders.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bus/coded_error.h"
#include "sandbox/path_style.h"

namespace velmora::sandbox {

inline constexpr const char* kAppFolderName = "Velmora";
inline constexpr const char* kRootUnknownMessage = "the local app data folder is not known";

// Looks a variable up; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The root as text, from the environment, by the rules of `style`:
//   windows: LOCALAPPDATA\Velmora, else USERPROFILE\AppData\Local\Velmora;
//   posix:   LOCALAPPDATA/Velmora, else XDG_DATA_HOME/Velmora, else HOME/.local/share/Velmora.
// A variable counts only when it holds an absolute path. nullopt: no root.
std::optional<std::string> root_from_env(PathStyle style, const EnvLookup& env);

// The root of this process, worked out from its environment on first call and
// kept. Not created here. Fails with eio "the local app data folder is not known".
Result<std::filesystem::path> app_root();

// Makes the root if needed and leaves it to the user alone, repairing a mode an
// earlier version or another program left open.
Status make_root_private(const std::filesystem::path& root);

struct AppSubdir {
  const char* key;     // the key of app_dirs
  const char* folder;  // the folder under the root; empty for the root itself
};

inline constexpr std::array<AppSubdir, 9> kAppSubdirs{{
    {"root", ""},
    {"models", "models"},
    {"state", "state"},
    {"attachments", "attachments"},
    {"imports", "imports"},
    {"exports", "exports"},
    {"cache", "cache"},
    {"tmp", "tmp"},
    {"webview", "webview"},
}};

// The full path of one subfolder (or of the root, for "root") under `root`.
std::filesystem::path subdir_path(const std::filesystem::path& root, const AppSubdir& dir);
// Same, by key; nullopt for a key that is not in kAppSubdirs.
std::optional<std::filesystem::path> subdir_path(const std::filesystem::path& root, std::string_view key);

}  // namespace velmora::sandbox
