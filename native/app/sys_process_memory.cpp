/*
 * Measures the resident memory of this process, every process descended from it and any engine
 * processes a caller lists, and keeps a process-wide peak. descendants turns one snapshot of (id,
 * parent id) pairs into the set of processes below self. measure_process_tree adds up the current
 * and peak sizes of each process it can read. sys_process_memory feeds that total into a
 * ProcessTreePeak shared across calls, so the reported peak never falls, even when processes have
 * exited.
 */
#include "app/sys_process_memory.h"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace velmora {

// Walks depth-first with an explicit stack; `seen` starts with self, so self is never reported and
// a parent loop back to it ends the walk.
std::vector<ProcessId> descendants(ProcessId self, const std::vector<std::pair<ProcessId, ProcessId>>& parents) {
  std::unordered_multimap<ProcessId, ProcessId> children;
  for (const auto& [pid, ppid] : parents) {
    // A process that names itself as parent would otherwise be its own child.
    if (pid != ppid) children.emplace(ppid, pid);
  }
  std::vector<ProcessId> out;
  std::set<ProcessId> seen{self};
  std::vector<ProcessId> todo{self};
  while (!todo.empty()) {
    ProcessId parent = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (seen.insert(it->second).second) {
        out.push_back(it->second);
        todo.push_back(it->second);
      }
    }
  }
  return out;
}

std::uint64_t ProcessTreePeak::raise(std::uint64_t bytes) {
  std::uint64_t current = peak_.load();
  // On failure compare_exchange_weak reloads `current`, so the loop retries until the stored peak
  // is at least `bytes`.
  while (current < bytes && !peak_.compare_exchange_weak(current, bytes)) {
  }
  // Peak 100, raise(80): `current` stays 100, returns 100. raise(150): the swap succeeds with
  // `current` 100, returns 150.
  return std::max(current, bytes);
}

TreeMemory measure_process_tree(const EnginePidsFn& engine_pids) {
  const ProcessId self = platform::current_process_id();
  // A set, so an engine that is also a descendant is counted once.
  std::set<ProcessId> ids{self};
  for (ProcessId pid : descendants(self, platform::process_parents())) ids.insert(pid);
  if (engine_pids) {
    for (ProcessId pid : engine_pids()) ids.insert(pid);
  }
  TreeMemory sum;
  for (ProcessId pid : ids) {
    auto m = platform::process_memory(pid);
    if (!m) continue;
    sum.current_bytes += m->current_bytes;
    // max guards against a reading whose peak is below its current size.
    sum.peak_bytes += std::max(m->peak_bytes, m->current_bytes);
    ++sum.processes;
  }
  return sum;
}

nlohmann::json sys_process_memory(ProcessTreePeak& peak, const EnginePidsFn& engine_pids) {
  TreeMemory tree = measure_process_tree(engine_pids);
  std::uint64_t after = peak.raise(std::max(tree.peak_bytes, tree.current_bytes));
  return {{"rssBytes", tree.current_bytes}, {"peakRssBytes", after}};
}

}  // namespace velmora
