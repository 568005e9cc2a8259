// Opening paths beneath the confinement root of this thread (see platform::ConfineTo).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace velmora::platform::linux_files {

// open(2) of `p`; inside the thread's confinement resolved beneath its root.
int open_in(const std::filesystem::path& p, int flags, mode_t mode = 0);

// The folder that holds `p`'s entry (opened beneath the root when `p` is inside the
// confinement, else the current folder) and the entry's name, for the *at() calls.
struct Entry {
  int dirfd = -1;
  std::string name;
  bool owned = false;
  Entry() = default;
  Entry(Entry&& o) noexcept : dirfd(o.dirfd), name(std::move(o.name)), owned(o.owned) { o.owned = false; }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  Entry& operator=(Entry&&) = delete;
  ~Entry();
};
// False (errno set) when the holding folder cannot be opened.
bool entry_of(const std::filesystem::path& p, Entry& out);

}  // namespace velmora::platform::linux_files
