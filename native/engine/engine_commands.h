// engine_start, engine_stop, engine_status, engine_fetch and engine_cancel.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/engine_supervisor.h"
#include "bus/command_table.h"
#include "bus/events.h"

namespace velmora::engine {

struct EngineCommandOptions {
  // Folders to look for llama-server in, in order (default: `engine` beside the program).
  std::vector<std::filesystem::path> folders;
  std::function<Result<std::filesystem::path>()> root;
  SupervisorTimings timings;
};

// The supervisor, made by the first command that finds the engine installed and
// kept for the life of the process.
class SupervisorSlot {
 public:
  SupervisorSlot(EngineCommandOptions options, EventSink& events);
  Result<std::shared_ptr<EngineSupervisor>> get_or_make();
  std::shared_ptr<EngineSupervisor> existing() const;

 private:
  EngineCommandOptions options_;
  EventSink& events_;
  mutable std::mutex mu_;
  std::shared_ptr<EngineSupervisor> supervisor_;
};

std::shared_ptr<SupervisorSlot> register_engine_commands(CommandTable& table, EventSink& events,
                                                         EngineCommandOptions options);

}  // namespace velmora::engine
