// Links for the Windows tests. Windows makes them only for an administrator or
// in developer mode; Wine 8 says it made one and makes nothing, but shows a
// Unix link to a folder in its drive as a Windows link (a reparse point) and
// follows it, so under Wine the tests ask /bin/ln for one, and /bin/rm to take
// it away again (Wine cannot remove one either).
#pragma once

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace velmora::testing {

// Under Wine: runs a Unix program with the given arguments (paths turned into
// Unix paths) and waits until `done` holds; false elsewhere or when it never does.
template <class Done>
bool run_unix(std::initializer_list<std::filesystem::path> args, Done done) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return false;
  std::wstring program, cmd;
  for (const auto& a : args) {
    std::wstring arg = a.native();
    if (program.empty()) {
      program = L"Z:" + arg;  // the Unix root is Wine's drive Z:
      std::replace(program.begin(), program.end(), L'/', L'\\');
    } else if (arg.size() > 2 && arg[1] == L':') {
      char* u = unix_name(arg.c_str());
      if (u == nullptr) return false;
      arg.clear();
      for (const char* c = u; *c != '\0'; ++c) arg += static_cast<wchar_t>(static_cast<unsigned char>(*c));
      ::HeapFree(::GetProcessHeap(), 0, u);
    }
    cmd += (cmd.empty() ? L"\"" : L" \"") + arg + L"\"";
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // A Unix process gives Wine no exit status to wait on: wait for its effect.
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    ::Sleep(10);
  }
  return false;
}

inline bool is_link(const std::filesystem::path& p) {
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Makes `link` point at `target` (which may not exist); false when this system
// cannot make links for this user.
inline bool make_link(const std::filesystem::path& target, const std::filesystem::path& link, bool folder) {
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // unprivileged create
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) && is_link(link)) return true;

  return run_unix({L"/bin/ln", L"-s", target, link}, [&] { return is_link(link); });
}

// Takes the link away (never what it points at).
inline bool remove_link(const std::filesystem::path& link) {
  if (!is_link(link)) return true;
  if (::RemoveDirectoryW(link.c_str()) || ::DeleteFileW(link.c_str())) return true;
  return run_unix({L"/bin/rm", link}, [&] { return !is_link(link); });
}

}  // namespace velmora::testing
