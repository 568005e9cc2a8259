// The Windows shells. Browser mode is the shared HTTP shell; the WebView2 window
// needs the WebView2 SDK's header, which none of our package sources carries, so
// this build has no window yet and browser mode stands in for it.
#include <windows.h>
#include <shellapi.h>

#include "platform/shell.h"
#include "platform/windows/win_error.h"

namespace velmora::platform {

std::unique_ptr<Shell> make_window_shell(ShellConfig, std::string* error) {
  if (error != nullptr) *error = "this Windows build has no window yet: run velmora.exe --serve and use a browser";
  return nullptr;
}

// The app is served over http://127.0.0.1 here.
bool window_serves_own_scheme() { return false; }

bool open_in_default_browser(const std::string& url) {
  // Only our own loopback address is ever opened: nothing else may start a program.
  if (!url.starts_with("http://127.0.0.1:")) return false;
  const std::wstring wide = win::widen(url);
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

}  // namespace velmora::platform
