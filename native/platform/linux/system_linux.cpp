// Process-wide facilities over Linux calls.
#include <locale.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/shell.h"
#include "platform/system.h"
#include "platform/utf8.h"

namespace velmora::platform {

// getrandom may fill fewer bytes than asked, so the loop advances until n reaches 0. EINTR is
// retried. Any other error returns false with errno set and the buffer partly filled. An n of 0
// returns true at once.
bool try_random_bytes(void* out, std::size_t n) noexcept {
  auto* p = static_cast<std::uint8_t*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void random_bytes(void* out, std::size_t n) {
  if (try_random_bytes(out, n)) return;
  // Reads errno as try_random_bytes left it after the failed getrandom.
  std::fprintf(stderr, "velmora: no random bytes from the system: %s\n", std::generic_category().message(errno).c_str());
  std::abort();
}

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copies the value. A variable set to nothing gives an empty string, and an unset one gives
  // nullopt.
  return std::string(v);
}

std::optional<OsError> set_env(const char* name, const std::string& value) {
  // The overwrite flag 1 replaces an existing value. The returned error keeps kind other.
  if (::setenv(name, value.c_str(), 1) != 0) {
    OsError e;
    e.raw = errno;
    e.text = std::generic_category().message(errno);
    return e;
  }
  return std::nullopt;
}

namespace {

// The C.UTF-8 locale gives towlower its full Unicode tables whatever the
// process locale is. Made once and never freed.
locale_t utf8_locale() {
  // Built once by a thread-safe local static. Both spellings of the locale name are tried, and if
  // both fail the value is null.
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = ::newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
  locale_t loc = utf8_locale();
  return lower_utf8(utf8, [loc](char32_t cp) {
    // Without either locale, each code point passes through unchanged.
    if (loc == static_cast<locale_t>(nullptr)) return cp;
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
  });
}

std::string executable_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Returns an empty string when the /proc/self/exe link cannot be read.
  if (ec) return {};
  return exe.parent_path().string();
}

// The GTK window registers its own scheme and serves nothing over http.
bool window_serves_own_scheme() { return true; }

}  // namespace velmora::platform
