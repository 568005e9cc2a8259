/*
 * Registers the app commands in a CommandTable, each as a direct handler that wraps one helper.
 * Handlers call the root callback each time they run, so a root failure comes back as that call's
 * error. The sys_process_memory handler holds one shared ProcessTreePeak, so every call of it
 * works on the same peak.
 */
#include "app/app_commands.h"

#include <memory>

#include "app/app_info.h"
#include "bus/os_error_map.h"
#include "app/sys_free_bytes.h"
#include "app/sys_info.h"
#include "platform/files.h"
#include "sandbox/app_root.h"

namespace velmora {

namespace {

// Creates each app subfolder under the root and returns an object mapping its key to the UTF-8
// path. The first failure returns eio naming that path, and folders made before it stay.
Result<json> app_dirs(const RootFn& root_fn) {
  auto root = root_fn();
  if (!root) return root.error();
  json out = json::object();
  for (const auto& dir : sandbox::kAppSubdirs) {
    auto path = sandbox::subdir_path(*root, dir);
    if (auto made = platform::create_dirs(path); !made) {
      return CodedError{code::eio, "cannot create " + platform::path_utf8(path) + ": " + made.error().text};
    }
    out[dir.key] = platform::path_utf8(path);
  }
  return out;
}

// The path argument is passed with the root to sys_free_bytes, and the count is returned as a JSON
// number.
Result<json> free_bytes(const RootFn& root_fn, const Args& a) {
  auto root = root_fn();
  if (!root) return root.error();
  auto free = sys_free_bytes(*root, a.str("path"));
  if (!free) return free.error();
  return json(*free);
}

}  // namespace

void register_app_commands(CommandTable& table, RootFn root, AppCommandOptions options) {
  // An empty engine_dir in the options falls back to default_engine_dir().
  std::filesystem::path engine_dir = options.engine_dir.empty() ? default_engine_dir() : options.engine_dir;
  // Lives as long as the table's handlers: the peak is kept for the life of the process.
  auto peak = std::make_shared<ProcessTreePeak>();
  EnginePidsFn engines = std::move(options.engine_pids);

  table.add({"app_info", {}, Runs::direct, [engine_dir](const Args&) -> Result<json> { return app_info(engine_dir); }});
  table.add({"app_dirs", {}, Runs::direct, [root](const Args&) { return app_dirs(root); }});
  table.add({"sys_info", {}, Runs::direct, [](const Args&) -> Result<json> { return sys_info(); }});
  table.add({"sys_process_memory", {}, Runs::direct,
             [peak, engines](const Args&) -> Result<json> { return sys_process_memory(*peak, engines); }});
  table.add({"sys_free_bytes", {{"path", ArgType::string}}, Runs::direct,
             [root](const Args& a) { return free_bytes(root, a); }});
}

}  // namespace velmora
