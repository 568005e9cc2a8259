// Process-wide facilities over Win32 calls.
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/system.h"
#include "platform/utf8.h"
#include "platform/windows/win_error.h"

namespace velmora::platform {

namespace {

using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

// ProcessPrng is the system's own generator, but only bcryptprimitives.dll of
// Windows 10 and later exports it (Wine 8's does not), so it is looked up at run
// time; without it BCryptGenRandom with the system's preferred generator serves.
ProcessPrngFn process_prng() {
  static const ProcessPrngFn fn = [] {
    HMODULE dll = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) return ProcessPrngFn{nullptr};
    return reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "ProcessPrng")));
  }();
  return fn;
}

}  // namespace

bool try_random_bytes(void* out, std::size_t n) noexcept {
  auto* p = static_cast<std::uint8_t*>(out);
  if (n == 0) return true;
  if (ProcessPrngFn prng = process_prng()) return prng(p, n) != FALSE;
  while (n > 0) {
    const ULONG chunk = static_cast<ULONG>(n > 0x40000000u ? 0x40000000u : n);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

void random_bytes(void* out, std::size_t n) {
  if (try_random_bytes(out, n)) return;
  std::fprintf(stderr, "velmora: no random bytes from the system\n");
  std::abort();
}

std::optional<std::string> get_env(const char* name) {
  const std::wstring wname = win::widen(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    buf.resize(n);
  }
}

std::optional<OsError> set_env(const char* name, const std::string& value) {
  if (!::SetEnvironmentVariableW(win::widen(name).c_str(), win::widen(value).c_str())) return win::last_error();
  // The C runtime keeps its own copy, which std::getenv reads.
  const std::wstring entry = win::widen(name) + L"=" + win::widen(value);
  ::_wputenv(entry.c_str());
  return std::nullopt;
}

namespace {

// One code point lowered by the system's invariant table, which covers the whole
// of Unicode (the C runtime's towlower knows only one code page).
char32_t lower_one(char32_t cp) {
  wchar_t in[2];
  int n = 1;
  if (cp >= 0x10000) {
    in[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(cp);
  }
  wchar_t out[4] = {};
  const int got = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 4, nullptr, nullptr, 0);
  if (got == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (got == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
  }
  return cp;
}

}  // namespace

std::string unicode_lower(std::string_view utf8) { return lower_utf8(utf8, lower_one); }

std::string executable_dir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  const auto slash = buf.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return {};
  return win::narrow(std::wstring_view(buf).substr(0, slash));
}

}  // namespace velmora::platform
