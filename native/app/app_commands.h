// Commands about the app itself and the machine it runs on.
#pragma once

#include <filesystem>
#include <functional>

#include "bus/command_table.h"
#include "app/sys_process_memory.h"

namespace velmora {

using RootFn = std::function<Result<std::filesystem::path>()>;

struct AppCommandOptions {
  // Where the engine's BUILD_INFO.txt is looked for; empty: `engine` beside the executable.
  std::filesystem::path engine_dir;
  // Engine processes to count in sys_process_memory (the supervisor's live ones).
  EnginePidsFn engine_pids;
};

// app_info, app_dirs, sys_info, sys_process_memory and sys_free_bytes, all direct.
void register_app_commands(CommandTable& table, RootFn root, AppCommandOptions options = {});

}  // namespace velmora
