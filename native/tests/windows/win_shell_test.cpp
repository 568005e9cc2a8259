// Browser mode on Windows opens the app's own address in the default browser and
// nothing else. Under Wine the default browser is whatever the prefix's WineBrowser
// setting names; the test puts the build's record-url.sh there, which records what
// it is given in opened-urls.txt beside it.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/shell.h"

namespace velmora::platform {
namespace {

bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class WinShell : public ::testing::Test {
 protected:
  void SetUp() override {
    // On Windows itself this would start the user's real browser.
    if (!under_wine()) GTEST_SKIP() << "the default browser is only replaced under Wine";
    log_ = std::filesystem::path("Z:" + std::string(VELMORA_BUILD_DIR) + "/opened-urls.txt");
    std::filesystem::remove(log_);
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\WineBrowser", 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key_, nullptr),
              ERROR_SUCCESS);
    const std::string script = std::string(VELMORA_BUILD_DIR) + "/record-url.sh";
    ASSERT_EQ(::RegSetValueExA(key_, "Browsers", 0, REG_SZ, reinterpret_cast<const BYTE*>(script.c_str()),
                               static_cast<DWORD>(script.size() + 1)),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    if (key_ != nullptr) {
      ::RegDeleteValueW(key_, L"Browsers");
      ::RegCloseKey(key_);
    }
  }

  // What the stand-in browser was given, once `lines` addresses arrived or after `wait`.
  std::string opened(std::size_t lines, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::string text;
    for (;;) {
      text = read_all(log_);
      std::size_t n = 0;
      for (char c : text) n += c == '\n' ? 1 : 0;
      if (n >= lines || std::chrono::steady_clock::now() >= until) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  HKEY key_ = nullptr;
  std::filesystem::path log_;
};

TEST_F(WinShell, OpensTheAppsLoopbackAddressAndNothingElse) {
  // Addresses that are not the app's own are refused before the system is asked.
  for (const char* other : {"https://example.com/", "http://127.0.0.1.example.com:80/", "file:///C:/Windows/win.ini",
                            "http://localhost:8080/", "C:\\Windows\\notepad.exe", ""}) {
    EXPECT_FALSE(open_in_default_browser(other)) << other;
  }
  const std::string url = "http://127.0.0.1:43210/?key=ab%2Fc%26d";
  EXPECT_TRUE(open_in_default_browser(url));
  EXPECT_EQ(opened(1, std::chrono::seconds(15)), url + "\n");
  // Nothing refused above was opened late.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(read_all(log_), url + "\n");
}

}  // namespace
}  // namespace velmora::platform
