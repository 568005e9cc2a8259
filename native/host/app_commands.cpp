/*
 * Registers the app_dirs command. It resolves the app root, creates each folder listed in
 * sandbox::kAppSubdirs under it, and returns a JSON object that maps each folder's key to its
 * path.
 */
#include "host/app_commands.h"

#include "host/os_error_map.h"
#include "platform/files.h"
#include "sandbox/app_root.h"

namespace velmora {

namespace {

Result<json> app_dirs(const RootFn& root_fn) {
  auto root = root_fn();
  if (!root) return root.error();
  json out = json::object();
  for (const auto& dir : sandbox::kAppSubdirs) {
    auto path = sandbox::subdir_path(*root, dir);
    // Stops at the first folder that cannot be created, and reports it as eio; folders made before
    // it stay on disk.
    if (auto made = platform::create_dirs(path); !made) {
      return CodedError{code::eio, "cannot create " + path.string() + ": " + made.error().text};
    }
    out[dir.key] = path.string();
  }
  return out;
}

}  // namespace

void register_app_commands(CommandTable& table, RootFn root) {
  table.add({"app_dirs", {}, Runs::direct, [root](const Args&) { return app_dirs(root); }});
}

}  // namespace velmora
