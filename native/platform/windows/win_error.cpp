/*
 * Turns Win32 error codes into OsError values that carry a kind, the raw number and the system's
 * message text. It also converts text between UTF-8 and UTF-16, and rewrites absolute paths into
 * extended-length form and back. os_error uses narrow for the message text. long_path uses
 * join_clean to resolve "." and ".." itself, because the extended prefix stops the system from
 * doing it. strip_long_prefix undoes that prefix for drive and share paths.
 */
#include "platform/windows/win_error.h"

#include <vector>

namespace velmora::platform::win {

OsError os_error(DWORD err) {
  OsError e;
  e.raw = static_cast<int>(err);
  e.space = ErrorSpace::windows;
  // Several Win32 codes fold into one kind, and any code not listed becomes other; raw still keeps
  // the exact number.
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NOT_FOUND: e.kind = ErrorKind::not_found; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: e.kind = ErrorKind::permission_denied; break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case 1295:  // ERROR_DISK_QUOTA_EXCEEDED, missing from mingw's headers
      e.kind = ErrorKind::storage_full;
      break;
    case ERROR_DIRECTORY: e.kind = ErrorKind::not_a_directory; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: e.kind = ErrorKind::already_exists; break;
    default: e.kind = ErrorKind::other; break;
  }
  wchar_t* text = nullptr;
  // ALLOCATE_BUFFER makes the system allocate the buffer and store its address through the
  // pointer, hence the cast of &text; n is the length in wchar_t, without the terminator.
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, err, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n > 0 && text != nullptr) {
    // System messages end in a dot and CR LF, so trailing dots, spaces, CR and LF are trimmed:
    // text ending "denied.\r\n" ends "denied".
    std::wstring_view w(text, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.')) w.remove_suffix(1);
    e.text = narrow(w);
  }
  // The buffer came from the system's allocator, so it is freed with LocalFree even when n is
  // zero.
  if (text != nullptr) ::LocalFree(text);
  // With no usable message, the number alone is reported, e.g. "system error 1295".
  if (e.text.empty()) e.text = "system error " + std::to_string(err);
  return e;
}

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call, with no output buffer, returns the needed length, and the second fills the
  // string; a return of 0 (failure) leaves it empty.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

bool drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
bool sep(wchar_t c) { return c == L'\\' || c == L'/'; }

// `head` (kept as it is) followed by the names of `rest`, "." dropped and ".."
// taking the previous name away (never the head).
std::wstring join_clean(std::wstring head, std::wstring_view rest) {
  std::vector<std::wstring_view> names;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && sep(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !sep(rest[j])) ++j;
    std::wstring_view name = rest.substr(i, j - i);
    // A ".." with no names left is dropped, so it never climbs into head: rest "a\..\..\b" yields
    // just "b".
    if (name == L"..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != L".") {
      names.push_back(name);
    }
    i = j;
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    // A separator goes between names, and before the first only when head lacks one: head
    // "\\?\C:\" with {"x","y"} gives "\\?\C:\x\y"; with no names, head comes back unchanged.
    if (k > 0 || head.empty() || head.back() != L'\\') head += L'\\';
    head += names[k];
  }
  return head;
}

}  // namespace

std::wstring long_path(const std::filesystem::path& p) {
  const std::wstring& s = p.native();
  // Already a device or extended path ("\\?\", "\\.\"): the caller meant it as it is.
  if (s.size() >= 4 && sep(s[0]) && sep(s[1]) && (s[2] == L'?' || s[2] == L'.') && sep(s[3])) return s;
  // "C:\a/./b" gets head "\\?\C:\", and join_clean("a/./b") makes it "\\?\C:\a\b"; the drive
  // letter keeps its case.
  if (s.size() >= 3 && drive_letter(s[0]) && s[1] == L':' && sep(s[2])) {
    std::wstring head = L"\\\\?\\";
    head += s.substr(0, 2);
    head += L'\\';
    return join_clean(head, std::wstring_view(s).substr(3));
  }
  // s[2] must not be a separator, so "\\?\" and "\\.\" never reach here. "\\srv\share\x\..\y" has
  // rest "srv\share\x\..\y", with a=3 and b=9, and becomes "\\?\UNC\srv\share\y".
  if (s.size() >= 3 && sep(s[0]) && sep(s[1]) && !sep(s[2])) {
    // \\server\share\...: the server and share names stay the head.
    std::wstring_view rest = std::wstring_view(s).substr(2);
    std::size_t a = rest.find_first_of(L"\\/");
    // "\\server" with no share name is left as it is.
    if (a == std::wstring_view::npos) return s;
    std::size_t b = rest.find_first_of(L"\\/", a + 1);
    std::wstring head = L"\\\\?\\UNC\\";
    head += rest.substr(0, a);
    head += L'\\';
    head += rest.substr(a + 1, b == std::wstring_view::npos ? std::wstring_view::npos : b - a - 1);
    // A bare share is returned without a trailing separator.
    if (b == std::wstring_view::npos) return head;
    return join_clean(head, rest.substr(b + 1));
  }
  // Relative or drive-relative: the system resolves it against the current folder.
  return s;
}

std::wstring strip_long_prefix(std::wstring path) {
  // The UNC prefix is 8 characters: "\\?\UNC\srv\share" becomes "\\srv\share".
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  // Only the drive form is stripped; any other extended path is returned unchanged.
  if (path.size() >= 6 && path.rfind(L"\\\\?\\", 0) == 0 && drive_letter(path[4]) && path[5] == L':') return path.substr(4);
  return path;
}

}  // namespace velmora::platform::win
