// Commands about the app itself that the start page needs.
#pragma once

#include <filesystem>
#include <functional>

#include "host/command_table.h"

namespace velmora {

using RootFn = std::function<Result<std::filesystem::path>()>;

// app_dirs: the nine app-data folders, each created.
void register_app_commands(CommandTable& table, RootFn root);

}  // namespace velmora
