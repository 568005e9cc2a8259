// A small child program for the process tests. The first argument is the mode:
//   args ...       prints the arguments after the mode as a JSON array
//   env            prints the environment block's entries, in its order, as a JSON array
//   cwd            prints the working folder
//   streams        writes one line to standard output and one to standard error
//   stdin          reads standard input to its end and prints how many bytes came
//   exit N         ends with exit code N
//   sleep MS       sleeps, then ends with 0
//   host           starts itself in sleep mode through spawn_process, prints that
//                  grandchild's pid and sleeps
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/windows/win_error.h"

namespace {

using velmora::platform::win::narrow;

// Straight to the handle: no text-mode line ending changes.
void put(DWORD which, const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string self_path() {
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return narrow(buf);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(wargv[i]));
  ::LocalFree(wargv);
  if (args.empty()) return 2;
  const std::string& mode = args[0];

  if (mode == "args") {
    put(STD_OUTPUT_HANDLE, nlohmann::json(std::vector<std::string>(args.begin() + 1, args.end())).dump());
    return 0;
  }
  if (mode == "env") {
    nlohmann::json out = nlohmann::json::array();
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += std::wstring_view(p).size() + 1) out.push_back(narrow(p));
    ::FreeEnvironmentStringsW(block);
    put(STD_OUTPUT_HANDLE, out.dump());
    return 0;
  }
  if (mode == "cwd") {
    std::wstring buf(32768, L'\0');
    buf.resize(::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data()));
    put(STD_OUTPUT_HANDLE, narrow(buf));
    return 0;
  }
  if (mode == "streams") {
    put(STD_OUTPUT_HANDLE, "to stdout\n");
    put(STD_ERROR_HANDLE, "to stderr\n");
    return 0;
  }
  if (mode == "stdin") {
    char buf[256];
    DWORD got = 0;
    unsigned long total = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) total += got;
    put(STD_OUTPUT_HANDLE, "read " + std::to_string(total));
    return 0;
  }
  if (mode == "exit" && args.size() == 2) {
    ::ExitProcess(static_cast<UINT>(std::stoul(args[1])));
  }
  if (mode == "sleep" && args.size() == 2) {
    ::Sleep(static_cast<DWORD>(std::stoul(args[1])));
    return 0;
  }
  if (mode == "host") {
    velmora::platform::SpawnSpec spec;
    spec.program = self_path();
    spec.args = {"sleep", "60000"};
    spec.working_dir = ".";
    spec.env = velmora::platform::current_environment();
    auto child = velmora::platform::spawn_process(spec);
    if (!child) {
      put(STD_ERROR_HANDLE, "spawn failed: " + child.error().text + "\n");
      return 3;
    }
    put(STD_OUTPUT_HANDLE, std::to_string((*child)->pid()) + "\n");
    // Killed from outside while the grandchild is still held here.
    ::Sleep(60000);
    return 0;
  }
  return 2;
}
