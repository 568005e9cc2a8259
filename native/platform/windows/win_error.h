// Win32 errors and text conversions shared by the Windows platform files.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/os_error.h"

namespace velmora::platform::win {

// The error's kind for the commands' mapping, its number and the system's text.
OsError os_error(DWORD err);
inline OsError last_error() { return os_error(::GetLastError()); }

// UTF-8 to UTF-16 and back; invalid input becomes U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The path as the file calls take it: an absolute drive or share path gets the
// extended-length prefix (no MAX_PATH limit), which also turns off the system's
// own clean-up, so "." and ".." are resolved here first and "/" becomes "\".
std::wstring long_path(const std::filesystem::path& p);

// While the result lives, the folder holding `p` stays where it is and, on a thread
// confined to a root that holds `p`, is known to lie beneath that root.
OsResult<std::shared_ptr<void>> hold_parent(const std::filesystem::path& p);

// `path` without the extended-length prefix, where it names a drive or a share.
std::wstring strip_long_prefix(std::wstring path);

}  // namespace velmora::platform::win
