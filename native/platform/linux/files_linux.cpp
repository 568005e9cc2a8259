// File-system primitives over POSIX calls. Every descriptor is close-on-exec, so
// engine child processes never inherit one; interrupted calls are retried.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "platform/files.h"
#include "platform/linux/beneath.h"
#include "platform/linux/errno_error.h"

namespace velmora::platform {

namespace fs = std::filesystem;

namespace {

// Runs a system call until it is not interrupted by a signal.
template <class F>
auto retry(F f) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

int open_fd(const char* path, int flags, mode_t mode = 0) {
  return retry([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

// close() is not retried on EINTR: on Linux the descriptor is gone either way.
int close_fd(int fd) { return ::close(fd); }

Metadata from_stat(const struct stat& st) {
  Metadata m;
  if (S_ISREG(st.st_mode)) {
    m.type = EntryType::file;
  } else if (S_ISDIR(st.st_mode)) {
    m.type = EntryType::directory;
  } else {
    m.type = EntryType::other;
  }
  m.size = static_cast<std::uint64_t>(st.st_size);
  return m;
}

// Removes everything inside the open folder `dirfd` (which this takes over), never
// following a link: links are entries like any other file.
OsStatus clear_dir(int dirfd) {
  DIR* dir = ::fdopendir(dirfd);
  if (dir == nullptr) {
    OsError e = last_error();
    close_fd(dirfd);
    return e;
  }
  OsStatus status = Done{};
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) status = last_error();
      break;
    }
    const char* name = ent->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      status = last_error();
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      int child = retry([&] { return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
      if (child < 0) {
        if (errno == ENOENT) continue;
        status = last_error();
        break;
      }
      OsStatus inner = clear_dir(child);
      if (!inner) {
        status = inner;
        break;
      }
      if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        status = last_error();
        break;
      }
    } else if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) {
      status = last_error();
      break;
    }
  }
  ::closedir(dir);  // also closes dirfd
  return status;
}

// The confinement of this thread: its root's descriptor and the root as paths name it.
struct Confinement {
  int fd = -1;
  std::string root;
  // The root with every link resolved, for paths that reach it through an absolute link.
  std::string resolved;
};
thread_local Confinement t_confinement;

// `p` relative to the confinement root ("." for the root), or empty when `p` is not inside one.
std::string beneath_root(const fs::path& p) {
  if (t_confinement.fd < 0) return {};
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const std::string& root = t_confinement.root;
  if (s == root) return ".";
  if (s.size() > root.size() && s.compare(0, root.size(), root) == 0 && s[root.size()] == '/') return s.substr(root.size() + 1);
  return {};
}

}  // namespace

namespace linux_files {

namespace {

int openat2_in_root(const std::string& rel, int flags, mode_t mode, std::uint64_t resolve) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = resolve;
  return static_cast<int>(retry([&] { return ::syscall(SYS_openat2, t_confinement.fd, rel.c_str(), &how, sizeof how); }));
}

// `p` with every link resolved (its last part may not exist yet), relative to the
// resolved root; empty when it lies elsewhere.
std::string resolved_beneath(const fs::path& p) {
  char* real = ::realpath(p.c_str(), nullptr);
  std::string full;
  if (real != nullptr) {
    full = real;
    ::free(real);
  } else if (errno == ENOENT && p.has_parent_path()) {
    char* parent = ::realpath(p.parent_path().c_str(), nullptr);
    if (parent == nullptr) return {};
    full = std::string(parent) + "/" + p.filename().string();
    ::free(parent);
  } else {
    return {};
  }
  const std::string& root = t_confinement.resolved;
  if (full == root) return ".";
  if (full.size() > root.size() && full.compare(0, root.size(), root) == 0 && full[root.size()] == '/') return full.substr(root.size() + 1);
  return {};
}

}  // namespace

int open_in(const fs::path& p, int flags, mode_t mode) {
  const std::string rel = beneath_root(p);
  if (rel.empty()) return open_fd(p.c_str(), flags, mode);
  // Beneath the root, whatever a link on the way says; /proc's magic links never count.
  int fd = openat2_in_root(rel, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0 || errno != EXDEV) return fd;
  // An absolute link on the way: followed only when where it leads lies beneath the
  // root, and then by that resolved path, which must hold no link at all when opened.
  const std::string direct = resolved_beneath(p);
  if (direct.empty()) {
    errno = EXDEV;
    return -1;
  }
  return openat2_in_root(direct, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

Entry::~Entry() {
  if (owned && dirfd >= 0) close_fd(dirfd);
}

bool entry_of(const fs::path& p, Entry& out) {
  const std::string rel = beneath_root(p);
  if (rel.empty()) {
    out.dirfd = AT_FDCWD;
    out.name = p.string();
    return true;
  }
  const auto slash = rel.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : rel.substr(0, slash);
  out.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  out.dirfd = open_in(t_confinement.root + "/" + folder, O_PATH | O_DIRECTORY);
  if (out.dirfd < 0) return false;
  out.owned = true;
  return true;
}

}  // namespace linux_files

using linux_files::Entry;
using linux_files::entry_of;
using linux_files::open_in;

ConfineTo::ConfineTo(const fs::path& root)
    : saved_fd_(t_confinement.fd), saved_root_(t_confinement.root), saved_resolved_(t_confinement.resolved) {
  fd_ = open_fd(root.c_str(), O_PATH | O_DIRECTORY);
  std::string r = root.lexically_normal().string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  std::string resolved = r;
  if (char* real = ::realpath(root.c_str(), nullptr)) {
    resolved = real;
    ::free(real);
  }
  // A root that cannot be opened confines nothing: the calls then fail as they would.
  t_confinement = fd_ >= 0 ? Confinement{fd_, r, resolved} : Confinement{};
}

ConfineTo::~ConfineTo() {
  if (fd_ >= 0) close_fd(fd_);
  t_confinement = Confinement{saved_fd_, saved_root_, saved_resolved_};
}

OsResult<Metadata> metadata(const fs::path& p) {
  struct stat st {};
  if (beneath_root(p).empty()) {
    if (retry([&] { return ::stat(p.c_str(), &st); }) != 0) return last_error();
    return from_stat(st);
  }
  const int fd = open_in(p, O_PATH);
  if (fd < 0) return last_error();
  const int rc = ::fstat(fd, &st);
  OsError e = rc != 0 ? last_error() : OsError{};
  close_fd(fd);
  if (rc != 0) return e;
  return from_stat(st);
}

OsResult<Metadata> link_metadata(const fs::path& p) {
  struct stat st {};
  Entry at;
  if (!entry_of(p, at)) return last_error();
  if (retry([&] { return ::fstatat(at.dirfd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) return last_error();
  return from_stat(st);
}

OsResult<std::vector<std::string>> list_dir(const fs::path& p) {
  int fd = open_in(p, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return last_error();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    OsError e = last_error();
    close_fd(fd);
    return e;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) {
        OsError e = last_error();
        ::closedir(dir);
        return e;
      }
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  ::closedir(dir);
  return names;
}

OsStatus create_dirs(const fs::path& p) {
  if (p.empty()) return Done{};
  if (auto m = metadata(p)) {
    if (m->type == EntryType::directory) return Done{};
    return os_error(EEXIST);
  }
  fs::path parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    OsStatus up = create_dirs(parent);
    if (!up) return up;
  }
  // Everything the app makes is the user's alone, whatever the umask allows.
  Entry at;
  if (!entry_of(p, at)) return last_error();
  if (::mkdirat(at.dirfd, at.name.c_str(), 0700) != 0) {
    int err = errno;
    // Lost a race with another creator, or the path ended in "/": fine if a folder is there now.
    auto m = metadata(p);
    if (err == EEXIST && m && m->type == EntryType::directory) return Done{};
    return os_error(err);
  }
  return Done{};
}

OsStatus make_private_dir(const fs::path& p) {
  if (::chmod(p.c_str(), 0700) != 0) return last_error();
  return Done{};
}

OsStatus rename_replace(const fs::path& from, const fs::path& to) {
  Entry a, b;
  if (!entry_of(from, a) || !entry_of(to, b)) return last_error();
  if (retry([&] { return ::renameat(a.dirfd, a.name.c_str(), b.dirfd, b.name.c_str()); }) != 0) return last_error();
  return Done{};
}

OsStatus remove_file(const fs::path& p) {
  Entry at;
  if (!entry_of(p, at)) return last_error();
  if (::unlinkat(at.dirfd, at.name.c_str(), 0) != 0) return last_error();
  return Done{};
}

OsStatus remove_tree(const fs::path& p) {
  Entry at;
  if (!entry_of(p, at)) return last_error();
  struct stat st {};
  if (::fstatat(at.dirfd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (S_ISLNK(st.st_mode)) {
    // A link to a folder: the link goes, its target stays.
    if (::unlinkat(at.dirfd, at.name.c_str(), 0) != 0) return last_error();
    return Done{};
  }
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  int fd = retry([&] { return ::openat(at.dirfd, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return last_error();
  OsStatus cleared = clear_dir(fd);
  if (!cleared) return cleared;
  if (::unlinkat(at.dirfd, at.name.c_str(), AT_REMOVEDIR) != 0) return last_error();
  return Done{};
}

OsStatus sync_dir(const fs::path& p) {
  int fd = open_in(p, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return last_error();
  int rc = retry([&] { return ::fsync(fd); });
  OsError e = rc != 0 ? last_error() : OsError{};
  close_fd(fd);
  if (rc != 0) return e;
  return Done{};
}

OsResult<fs::path> resolve_existing(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return last_error();
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

OsResult<std::uint64_t> free_bytes(const fs::path& p) {
  struct statvfs sv {};
  if (retry([&] { return ::statvfs(p.c_str(), &sv); }) != 0) return last_error();
  return static_cast<std::uint64_t>(sv.f_bavail) * static_cast<std::uint64_t>(sv.f_frsize);
}

// ---- File ----

OsResult<File> File::open(const fs::path& p, Mode mode) {
  int flags = 0;
  switch (mode) {
    case Mode::read: flags = O_RDONLY; break;
    case Mode::write_existing: flags = O_WRONLY; break;
    case Mode::append_create: flags = O_WRONLY | O_APPEND | O_CREAT; break;
    case Mode::create_new: flags = O_WRONLY | O_CREAT | O_EXCL; break;
  }
  int fd = open_in(p, flags, 0600);
  if (fd < 0) return last_error();
  return File(fd);
}

File::File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close_fd(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) close_fd(fd_);
}

OsResult<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_error();
  return static_cast<std::uint64_t>(st.st_size);
}

OsResult<std::vector<std::uint8_t>> File::read_at(std::uint64_t offset, std::size_t n) const {
  std::vector<std::uint8_t> buf;
  constexpr std::uint64_t max_off = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (n == 0 || offset > max_off) return buf;  // no file reaches that far
  if (n > max_off - offset) n = static_cast<std::size_t>(max_off - offset);

  // Size the buffer by what the file holds now, not by what was asked, so a
  // large read of a small file stays small; grow if the file grows meanwhile.
  auto sz = size();
  if (!sz) return sz.error();
  std::uint64_t remaining = *sz > offset ? *sz - offset : 0;
  std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(n, std::max<std::uint64_t>(remaining, 1)));
  buf.resize(cap);
  std::size_t done = 0;
  while (done < n) {
    if (done == buf.size()) buf.resize(std::min(n, buf.size() * 2));
    ssize_t got = retry([&] {
      return ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    });
    if (got < 0) return last_error();
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  buf.resize(done);
  return buf;
}

OsResult<std::vector<std::uint8_t>> File::read_all() const {
  std::vector<std::uint8_t> buf;
  auto sz = size();
  if (!sz) return sz.error();
  buf.resize(static_cast<std::size_t>(*sz) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == buf.size()) buf.resize(buf.size() * 2);
    ssize_t got = retry([&] { return ::read(fd_, buf.data() + done, buf.size() - done); });
    if (got < 0) return last_error();
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  buf.resize(done);
  return buf;
}

OsStatus File::write_all(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    ssize_t put = retry([&] { return ::write(fd_, p, n); });
    if (put < 0) return last_error();
    if (put == 0) return os_error(EIO);
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return Done{};
}

OsStatus File::truncate(std::uint64_t new_size) {
  if (new_size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return os_error(EFBIG);
  if (retry([&] { return ::ftruncate(fd_, static_cast<off_t>(new_size)); }) != 0) return last_error();
  return Done{};
}

OsStatus File::sync() {
  if (retry([&] { return ::fsync(fd_); }) != 0) return last_error();
  return Done{};
}

OsStatus File::close() {
  if (fd_ < 0) return Done{};
  int fd = fd_;
  fd_ = -1;
  if (close_fd(fd) != 0 && errno != EINTR) return last_error();
  return Done{};
}

}  // namespace velmora::platform
