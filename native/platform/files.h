// File-system primitives. The sandbox decides what may be touched; this only touches it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/expected.h"
#include "platform/os_error.h"

namespace velmora::platform {

template <class T>
using OsResult = Expected<T, OsError>;

struct Done {};
using OsStatus = OsResult<Done>;

// UTF-8 text to a path and back. std::filesystem reads a narrow string in the
// system's ANSI code page on Windows, so text and paths meet only through these
// (on Linux both are the bytes as they are).
inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string path_utf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

enum class EntryType { file, directory, other };

struct Metadata {
  EntryType type = EntryType::other;
  std::uint64_t size = 0;
};

// Follows links, as a program opening the path would.
OsResult<Metadata> metadata(const std::filesystem::path& p);
// Does not follow the last link.
OsResult<Metadata> link_metadata(const std::filesystem::path& p);

// Entry names as raw bytes, "." and ".." left out, in no particular order.
OsResult<std::vector<std::string>> list_dir(const std::filesystem::path& p);

OsStatus create_dirs(const std::filesystem::path& p);
// Leaves folder `p` to its owner alone, whatever mode it had (the app data root at start-up).
OsStatus make_private_dir(const std::filesystem::path& p);
// One move that replaces an existing file at `to`.
OsStatus rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
OsStatus remove_file(const std::filesystem::path& p);
// Removes a folder and all of it; links inside are removed, never followed.
OsStatus remove_tree(const std::filesystem::path& p);
// Flushes a folder's entries, so a rename inside it survives a crash.
OsStatus sync_dir(const std::filesystem::path& p);

// While one lives on a thread, the calls above (and File::open) on a path inside
// `root` resolve it beneath `root` at the moment of use: a link met on the way, or a
// folder swapped for a link since the path was checked, cannot lead out of it (the
// call fails instead). Paths outside `root` are unaffected. Nests.
class ConfineTo {
 public:
  explicit ConfineTo(const std::filesystem::path& root);
  ~ConfineTo();
  ConfineTo(const ConfineTo&) = delete;
  ConfineTo& operator=(const ConfineTo&) = delete;

 private:
  int fd_ = -1;
  int saved_fd_ = -1;
  std::string saved_root_;
  std::string saved_resolved_;
};

// The fully resolved form of an existing path (links followed).
OsResult<std::filesystem::path> resolve_existing(const std::filesystem::path& p);

// Bytes available to this user on the volume holding `p`.
OsResult<std::uint64_t> free_bytes(const std::filesystem::path& p);

// An open file. Moves, never copies; closes on destruction.
class File {
 public:
  enum class Mode { read, write_existing, append_create, create_new };
  static OsResult<File> open(const std::filesystem::path& p, Mode mode);

  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  OsResult<std::uint64_t> size() const;
  // Reads up to `n` bytes at `offset`; fewer only at the end of the file.
  OsResult<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::size_t n) const;
  OsResult<std::vector<std::uint8_t>> read_all() const;
  OsStatus write_all(const void* data, std::size_t n);
  OsStatus truncate(std::uint64_t size);
  OsStatus sync();
  OsStatus close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velmora::platform
