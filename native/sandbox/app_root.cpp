/*
 * Works out the per-user app data root from environment variables and maps fixed subfolder keys to
 * paths under it. root_from_env takes the lookup and the path style as parameters, so both styles'
 * rules run on any host. app_root feeds it the real environment once and caches the outcome.
 * make_root_private creates the folder, then restricts it.
 */
#include "sandbox/app_root.h"

#include "platform/files.h"
#include "platform/system.h"

namespace velmora::sandbox {

namespace {

// On Windows only "C:\x" and "\\srv" forms count; drive-relative "C:x" and rooted "\x" do not.
bool is_absolute(PathStyle style, std::string_view p) {
  if (style == PathStyle::posix) return !p.empty() && p[0] == '/';
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  bool drive = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
               sep(p[2]);
  bool unc = p.size() >= 3 && sep(p[0]) && sep(p[1]) && !sep(p[2]);
  return drive || unc;
}

std::string join(PathStyle style, std::string base, std::initializer_list<const char*> names) {
  const char sep = style == PathStyle::windows ? '\\' : '/';
  for (const char* n : names) {
    // On Windows a trailing "/" also counts, so "C:/data/" joined with Velmora gives
    // "C:/data/Velmora", with no doubled separator.
    bool ends_with_sep = !base.empty() && (base.back() == sep || (style == PathStyle::windows && base.back() == '/'));
    if (!ends_with_sep) base.push_back(sep);
    base += n;
  }
  return base;
}

}  // namespace

std::optional<std::string> root_from_env(PathStyle style, const EnvLookup& env) {
  // An empty or relative value would put the app's files under whatever folder
  // the process happens to start in; such a value is treated as not set.
  auto usable = [&](const char* name) -> std::optional<std::string> {
    std::optional<std::string> v = env(name);
    if (!v || !is_absolute(style, *v)) return std::nullopt;
    return v;
  };
  // LOCALAPPDATA is tried first in both styles.
  if (auto v = usable("LOCALAPPDATA")) return join(style, *v, {kAppFolderName});
  if (style == PathStyle::windows) {
    if (auto v = usable("USERPROFILE")) return join(style, *v, {"AppData", "Local", kAppFolderName});
    // In Windows style, XDG_DATA_HOME and HOME are never consulted.
    return std::nullopt;
  }
  if (auto v = usable("XDG_DATA_HOME")) return join(style, *v, {kAppFolderName});
  if (auto v = usable("HOME")) return join(style, *v, {".local", "share", kAppFolderName});
  return std::nullopt;
}

Result<std::filesystem::path> app_root() {
  // A function-local static is initialised exactly once, even under concurrent first calls.
  static const std::optional<std::string> root =
      root_from_env(native_style, [](const char* name) { return platform::get_env(name); });
  if (!root) return CodedError{code::eio, kRootUnknownMessage};
  return platform::utf8_path(*root);
}

Status make_root_private(const std::filesystem::path& root) {
  // Both failures become eio carrying the OS text; the OS error kind is dropped.
  if (auto made = platform::create_dirs(root); !made) return CodedError{code::eio, made.error().text};
  if (auto done = platform::make_private_dir(root); !done) return CodedError{code::eio, done.error().text};
  return {};
}

std::filesystem::path subdir_path(const std::filesystem::path& root, const AppSubdir& dir) {
  // The root entry returns root itself, because root / "" would add a trailing separator.
  if (dir.folder[0] == '\0') return root;
  return root / dir.folder;
}

std::optional<std::filesystem::path> subdir_path(const std::filesystem::path& root, std::string_view key) {
  // A linear search over the fixed table; the keys are distinct, so at most one entry matches.
  for (const AppSubdir& d : kAppSubdirs) {
    if (key == d.key) return subdir_path(root, d);
  }
  return std::nullopt;
}

}  // namespace velmora::sandbox
