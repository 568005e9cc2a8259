// Events on their way to the page, each one event's JSON text. A drain takes what
// queued, in order and up to a size, as one JSON array: a burst that piled up while
// the window's thread was busy costs the page one evaluation instead of one each.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace velmora::platform {

class EventQueue {
 public:
  // True when no drain is pending, so the caller must schedule one.
  bool push(std::string event_json) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(event_json));
    if (drain_pending_) return false;
    drain_pending_ = true;
    return true;
  }

  struct Batch {
    std::string json;  // a JSON array of the events taken; "[]" when none were queued
    std::size_t count = 0;
    bool more = false;  // events remain: take again
  };

  // At least one event when any is queued, then more while the array stays within max_bytes.
  Batch take(std::size_t max_bytes) {
    std::lock_guard lock(mu_);
    Batch b;
    b.json = "[";
    while (b.count < items_.size() && (b.count == 0 || b.json.size() + items_[b.count].size() + 2 <= max_bytes)) {
      if (b.count > 0) b.json += ',';
      b.json += items_[b.count];
      ++b.count;
    }
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(b.count));
    b.json += ']';
    b.more = !items_.empty();
    drain_pending_ = b.more;
    return b;
  }

 private:
  std::mutex mu_;
  std::deque<std::string> items_;
  bool drain_pending_ = false;
};

}  // namespace velmora::platform
