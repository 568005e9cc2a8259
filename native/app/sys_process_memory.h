// sys_process_memory: the resident memory of this process, everything it started
// and the engines, with a peak that only ever rises.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sysinfo.h"

namespace velmora {

using platform::ProcessId;

// Every process below `self` in one snapshot of (id, parent id), each once,
// `self` left out. Parent links that loop are followed only once.
std::vector<ProcessId> descendants(ProcessId self, const std::vector<std::pair<ProcessId, ProcessId>>& parents);

// The process-tree peak: starts at 0 and concurrent raises never lower it.
class ProcessTreePeak {
 public:
  // Raises the peak to at least `bytes`; returns the peak afterwards.
  std::uint64_t raise(std::uint64_t bytes);
  std::uint64_t value() const { return peak_.load(); }

 private:
  std::atomic<std::uint64_t> peak_{0};
};

// Engine processes the supervisor has not yet seen exit.
using EnginePidsFn = std::function<std::vector<ProcessId>()>;

struct TreeMemory {
  std::uint64_t current_bytes = 0;  // sum of current resident sets
  std::uint64_t peak_bytes = 0;     // sum of each process's max(peak, current)
  std::size_t processes = 0;        // how many could be read
};

// Measures this process, its descendants and `engine_pids`; unreadable ones are left out.
TreeMemory measure_process_tree(const EnginePidsFn& engine_pids);

// The command's answer: {rssBytes, peakRssBytes}, raising `peak` first.
nlohmann::json sys_process_memory(ProcessTreePeak& peak, const EnginePidsFn& engine_pids);

}  // namespace velmora
