#include "sandbox/free_space.h"

#include "platform/files.h"

namespace velmora {

namespace fs = std::filesystem;

Result<fs::path> nearest_existing_folder(const fs::path& p) {
  fs::path at = p;
  for (;;) {
    auto m = platform::metadata(at);
    if (m && m->type == platform::EntryType::directory) return at;
    // A file, or nothing there (or nothing we may look at): its folder answers.
    fs::path parent = at.parent_path();
    if (parent.empty() || parent == at) return CodedError{code::enoent, kNoExistingFolder};
    at = parent;
  }
}

Result<std::uint64_t> free_bytes_at(const fs::path& p) {
  auto folder = nearest_existing_folder(p);
  if (!folder) return folder.error();
  auto free = platform::free_bytes(*folder);
  if (!free) return CodedError{code::eio, free.error().text};
  return *free;
}

}  // namespace velmora
