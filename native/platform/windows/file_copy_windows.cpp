// File copy with CopyFileExW: the system's own copy (sparse and compressed files,
// alternate streams, attributes and times), never over an existing file.
#include <windows.h>

#include "platform/file_copy.h"
#include "platform/windows/win_error.h"

namespace velmora::platform {

OsStatus copy_file_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::wstring src = win::long_path(from);
  const std::wstring dst = win::long_path(to);
  // Only a regular file on a disk: a pipe or a device would never end.
  HANDLE in = ::CreateFileW(src.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (in == INVALID_HANDLE_VALUE) return win::last_error();
  BY_HANDLE_FILE_INFORMATION info{};
  const bool disk = ::GetFileType(in) == FILE_TYPE_DISK;
  const BOOL got = ::GetFileInformationByHandle(in, &info);
  ::CloseHandle(in);
  if (!got) return win::last_error();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    OsError e = win::os_error(ERROR_DIRECTORY);
    e.kind = ErrorKind::is_a_directory;
    return e;
  }
  if (!disk || (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return win::os_error(ERROR_INVALID_FUNCTION);

  auto hold = win::hold_parent(to);
  if (!hold) return hold.error();
  // No progress routine and no cancel flag: a copy is one command's work and ends
  // with it. Failing when `to` exists keeps someone else's file out of reach.
  if (!::CopyFileExW(src.c_str(), dst.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS)) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) ::DeleteFileW(dst.c_str());
    return win::os_error(err);
  }
  // The copy is a file of its own now, not a read-only or hidden twin of the source.
  const DWORD attrs = ::GetFileAttributesW(dst.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) {
    ::SetFileAttributesW(dst.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  }
  return Done{};
}

}  // namespace velmora::platform
