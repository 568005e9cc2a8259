/*
 * Keeps the set of dropped paths under a mutex and turns the window's drag and drop into page
 * events; drop cleans each path to UTF-8, registers it, clears the drag state, then emits
 * files-dropped.
 */
#include "sandbox/drops.h"

#include "sandbox/utf8_text.h"

namespace velmora::sandbox {

void DropRegistry::add(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  std::set<std::filesystem::path> fresh;
  for (const auto& p : paths) {
    // Only new paths count toward the limit, so dropping known paths again never causes a reset.
    if (!paths_.contains(p)) fresh.insert(p);
  }
  if (paths_.size() + fresh.size() > kMaxDropEntries) paths_.clear();
  // The whole drop is inserted after a reset, even when it alone exceeds the limit.
  for (const auto& p : paths) paths_.insert(p);
}

bool DropRegistry::contains(const std::filesystem::path& p) const {
  std::lock_guard lock(mu_);
  return paths_.contains(p);
}

bool DropRegistry::empty() const {
  std::lock_guard lock(mu_);
  return paths_.empty();
}

std::size_t DropRegistry::size() const {
  std::lock_guard lock(mu_);
  return paths_.size();
}

void DragDrop::drag_over(bool over) {
  // exchange returns the previous state, so repeated calls with the same state emit nothing.
  if (over_.exchange(over) != over) events_.emit("drag-over", {{"over", over}});
}

void DragDrop::drop(const std::vector<std::string>& raw_paths) {
  std::vector<std::string> paths;
  paths.reserve(raw_paths.size());
  for (const auto& p : raw_paths) paths.push_back(utf8_lossy(p));
  registry_.add(paths);
  // If the drag was over, drag-over false is emitted before files-dropped.
  drag_over(false);
  events_.emit("files-dropped", {{"paths", paths}});
}

}  // namespace velmora::sandbox
