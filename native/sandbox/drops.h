// Files dropped on the window: the paths this process saw dropped (the only
// outside paths import_dropped accepts) and the drag-over state the page follows.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bus/events.h"

namespace velmora::sandbox {

inline constexpr std::size_t kMaxDropEntries = 10'000;

// Paths compared component by component. Thread-safe.
class DropRegistry {
 public:
  // Adds one drop's paths; when that would pass the limit, everything earlier is forgotten first.
  void add(const std::vector<std::string>& paths);
  bool contains(const std::filesystem::path& p) const;
  bool empty() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::set<std::filesystem::path> paths_;
};

// The window's drag and drop, turned into registry entries and page events:
// `drag-over` {over} only when the state changes, `files-dropped` {paths} after
// the paths are registered and the state is back to "not over".
class DragDrop {
 public:
  explicit DragDrop(EventSink& events) : events_(events) {}

  void drag_over(bool over);
  // `paths` are the dropped paths as raw bytes; they become UTF-8 text (invalid
  // sequences replaced) before anything else sees them.
  void drop(const std::vector<std::string>& paths);

  DropRegistry& registry() { return registry_; }

 private:
  EventSink& events_;
  DropRegistry registry_;
  std::atomic<bool> over_{false};
};

}  // namespace velmora::sandbox
