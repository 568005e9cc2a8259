// File copy with copy_file_range (in-kernel, reflinks where the file system can),
// falling back to read/write where it cannot.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/file_copy.h"
#include "platform/linux/beneath.h"
#include "platform/linux/errno_error.h"

namespace velmora::platform {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Copies what is left of `in` with read/write.
bool copy_rest(int in, int out) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    const char* p = buf.data();
    std::size_t left = static_cast<std::size_t>(got);
    while (left > 0) {
      ssize_t put = ::write(out, p, left);
      if (put < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (put == 0) {
        errno = EIO;
        return false;
      }
      p += put;
      left -= static_cast<std::size_t>(put);
    }
  }
}

}  // namespace

OsStatus copy_file_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Non-blocking open, so a pipe put in the file's place meanwhile cannot hang us.
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
  int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);

  Fd out(linux_files::open_in(to, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (out.get() < 0) return os_error(errno);
  // From here on the file is ours: a failure takes the partial copy away.
  auto fail = [&](int err) -> OsStatus {
    ::close(out.release());
    ::unlink(to.c_str());
    return os_error(err);
  };

  // copy_file_range answers 0 on some pseudo file systems whose files it cannot
  // copy; the read/write loop then finds out whether the file really ended.
  bool fallback = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) {
      fallback = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
        errno == EPERM) {
      fallback = true;
      break;
    }
    return fail(errno);
  }
  if (fallback && !copy_rest(in.get(), out.get())) return fail(errno);

  // The copy stays private (0600): a user's file brought in is no one else's to read.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.get(), times);
  if (::close(out.release()) != 0 && errno != EINTR) {
    int err = errno;
    ::unlink(to.c_str());
    return os_error(err);
  }
  return Done{};
}

}  // namespace velmora::platform
