// Starts velmora.exe for the end-to-end tests under Wine with the app data folder
// they chose. Wine sets LOCALAPPDATA of a program started from Linux from its
// prefix, whatever the caller's environment says; a program started by another
// Windows program gets exactly the environment block it is given. So this takes
// the folder from VELMORA_E2E_LOCALAPPDATA, starts the program with it, and dies
// with it: the program runs in a kill-on-close job, so stopping this launcher (the
// tests send it SIGTERM) ends the program, and the program's own job its engines.
//   velmora_e2e_launcher.exe <program> [arguments...]
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/process_windows.h"

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "e2e launcher: %s failed (error %lu)\n", what, ::GetLastError());
  return 125;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velmora_e2e_launcher <program> [arguments...]\n");
    return 2;
  }
  wchar_t folder[32768];
  const DWORD n = ::GetEnvironmentVariableW(L"VELMORA_E2E_LOCALAPPDATA", folder, 32768);
  if (n == 0 || n >= 32768) {
    std::fprintf(stderr, "e2e launcher: VELMORA_E2E_LOCALAPPDATA is not set\n");
    return 2;
  }
  if (!::SetEnvironmentVariableW(L"LOCALAPPDATA", folder)) return fail("SetEnvironmentVariableW");

  std::wstring command_line;
  for (int i = 1; i < argc; ++i) command_line += (i > 1 ? L" " : L"") + velmora::platform::win::quote_argument(argv[i]);

  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return fail("CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // The program puts its engines into a job of its own: they may leave this one.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return fail("SetInformationJobObject");
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &si, &pi)) {
    return fail("CreateProcessW");
  }
  if (!::AssignProcessToJobObject(job, pi.hProcess)) {
    ::TerminateProcess(pi.hProcess, 125);
    return fail("AssignProcessToJobObject");
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 125;
  ::GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}
