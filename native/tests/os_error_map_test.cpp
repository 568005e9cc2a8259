#include "bus/os_error_map.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using platform::ErrorKind;
using platform::ErrorSpace;
using platform::OsError;

TEST(OsErrorMap, MapsKindsThenWindowsNumbers) {
  struct Case {
    ErrorKind kind;
    int raw;
    ErrorSpace space;
    const char* expected;
  };
  const Case cases[] = {
      {ErrorKind::not_found, 2, ErrorSpace::posix, code::enoent},
      {ErrorKind::not_found, 3, ErrorSpace::windows, code::enoent},
      {ErrorKind::permission_denied, 13, ErrorSpace::posix, code::eaccess},
      {ErrorKind::permission_denied, 5, ErrorSpace::windows, code::eaccess},
      {ErrorKind::storage_full, 28, ErrorSpace::posix, code::enospc},
      // Windows numbers the kinds do not cover.
      {ErrorKind::other, 32, ErrorSpace::windows, code::eaccess},   // sharing violation
      {ErrorKind::other, 33, ErrorSpace::windows, code::eaccess},   // lock violation
      {ErrorKind::other, 39, ErrorSpace::windows, code::enospc},    // handle disk full
      {ErrorKind::other, 112, ErrorSpace::windows, code::enospc},   // disk full
      {ErrorKind::other, 1, ErrorSpace::windows, code::eio},
      // The same numbers from POSIX mean something else and stay eio.
      {ErrorKind::other, 32, ErrorSpace::posix, code::eio},   // EPIPE
      {ErrorKind::other, 39, ErrorSpace::posix, code::eio},   // ENOTEMPTY
      {ErrorKind::not_a_directory, 20, ErrorSpace::posix, code::eio},
      {ErrorKind::is_a_directory, 21, ErrorSpace::posix, code::eio},
      {ErrorKind::already_exists, 17, ErrorSpace::posix, code::eio},
      // The kind wins over the number.
      {ErrorKind::not_found, 112, ErrorSpace::windows, code::enoent},
  };
  for (const Case& c : cases) {
    OsError e{c.kind, c.raw, "system text", c.space};
    EXPECT_STREQ(os_error_code(e), c.expected) << "raw " << c.raw;
    EXPECT_EQ(from_os_error(e).message, "system text");
  }
}

}  // namespace
}  // namespace velmora
