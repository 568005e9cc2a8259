// Randomness, environment, case mapping and the machine facts over Win32.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/sysinfo.h"
#include "platform/system.h"
#include "platform/windows/win_error.h"

namespace velmora::platform {
namespace {

TEST(WinSystem, RandomBytesDifferBetweenCallsAndFillLargeBuffers) {
  std::set<std::vector<std::uint8_t>> seen;
  // The set keeps only distinct draws, so a repeat would show as a size below 8.
  for (int i = 0; i < 8; ++i) seen.insert(random_bytes(16));
  EXPECT_EQ(seen.size(), 8u);
  // A large buffer is filled to its end (not only a first chunk).
  std::vector<std::uint8_t> big(1 << 20, 0);
  ASSERT_TRUE(try_random_bytes(big.data(), big.size()));
  // On random data the last 4096 bytes hold about 4096 / 256 = 16 zeros, while a tail never
  // written would keep its initial zeros, so under 100 is expected.
  const auto zeros_at_end = std::count(big.end() - 4096, big.end(), std::uint8_t{0});
  EXPECT_LT(zeros_at_end, 100);
  // A request for zero bytes succeeds even with a null buffer.
  EXPECT_TRUE(try_random_bytes(nullptr, 0));
}

TEST(WinSystem, EnvironmentRoundTripsUnicodeValues) {
  const std::string value = "C:\\Users\\J\xC3\xB6rg\\AppData\\Local";
  // set_env gives a false value on success, hence ASSERT_FALSE.
  ASSERT_FALSE(set_env("VELMORA_TEST_ENV", value));
  EXPECT_EQ(get_env("VELMORA_TEST_ENV"), value);
  wchar_t buf[128] = {};
  // Read back through the wide API: the stored value must be the UTF-16 form of the UTF-8 input.
  ASSERT_GT(::GetEnvironmentVariableW(L"VELMORA_TEST_ENV", buf, 128), 0u);
  EXPECT_EQ(std::wstring(buf), win::widen(value));
  ::SetEnvironmentVariableW(L"VELMORA_TEST_ENV", nullptr);
  // Once removed, get_env gives nullopt, not an empty string.
  EXPECT_EQ(get_env("VELMORA_TEST_ENV"), std::nullopt);
}

TEST(WinSystem, LowerCasesAllOfUnicodeAndKeepsInvalidBytes) {
  const std::pair<const char*, const char*> cases[] = {
      {"ABC xyz", "abc xyz"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},     // ÀÉÎ
      {"\xCE\xA3\xD0\x96", "\xCF\x83\xD0\xB6"},                     // ΣЖ
      {"\xC4\xB0", "i\xCC\x87"},                                     // İ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                     // Deseret, outside the BMP
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},                            // invalid bytes stay
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unicode_lower(in), want) << in;
}

TEST(WinSystem, ExecutableDirIsTheFolderOfThisProgram) {
  wchar_t exe[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  std::wstring dir(exe);
  // Cut at the last backslash, so the folder has no trailing separator.
  dir.resize(dir.find_last_of(L'\\'));
  EXPECT_EQ(executable_dir(), win::narrow(dir));
}

TEST(WinSysinfo, MemoryAndProcessorsAreTheSystemsFigures) {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  ASSERT_TRUE(::GlobalMemoryStatusEx(&ms));
  auto mem = memory_status();
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->total_bytes, ms.ullTotalPhys);
  EXPECT_GT(mem->available_bytes, 0u);
  EXPECT_LE(mem->available_bytes, mem->total_bytes);

  const unsigned logical = active_logical_processors();
  // ALL_PROCESSOR_GROUPS counts across every group, not only the caller's.
  EXPECT_EQ(logical, ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  const unsigned cores = processor_cores();
  EXPECT_GE(cores, 1u);
  // Each core gives at least one logical processor, so cores lie between 1 and the logical count.
  EXPECT_LE(cores, logical);
}

TEST(WinSysinfo, VersionIsTheTrueTripleFromNtdll) {
  auto facts = os_version_facts();
  // On Windows only windows_version is filled; os_release stays empty.
  EXPECT_FALSE(facts.os_release);
  ASSERT_TRUE(facts.windows_version);
  const auto [major, minor, build] = *facts.windows_version;
  EXPECT_GE(major, 6u);
  EXPECT_GT(build, 0u);
  // The shared user data page the kernel fills holds the same major and minor.
  const auto* shared = reinterpret_cast<const volatile std::uint32_t*>(0x7FFE0000 + 0x26C);
  EXPECT_EQ(major, shared[0]);
  EXPECT_EQ(minor, shared[1]);
}

TEST(WinSysinfo, ProcessFactsIncludeThisProcess) {
  const ProcessId self = current_process_id();
  EXPECT_EQ(self, ::GetCurrentProcessId());
  auto parents = process_parents();
  // Each pair's first member is a process id; this process must be among them.
  EXPECT_TRUE(std::any_of(parents.begin(), parents.end(), [&](auto& p) { return p.first == self; }));
  auto mem = process_memory(self);
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->current_bytes, 0u);
  EXPECT_GE(mem->peak_bytes, mem->current_bytes);
  EXPECT_FALSE(process_memory(0xFFFFFFF0u));  // no such process

  wchar_t exe[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  auto modules = process_module_paths(self);
  // Paths are compared lower-cased, since Windows file names ignore case.
  auto lower = [](std::string s) { return unicode_lower(s); };
  const std::string me = lower(win::narrow(exe));
  EXPECT_TRUE(std::any_of(modules.begin(), modules.end(), [&](auto& m) { return lower(m) == me; })) << me;
  // kernel32.dll is loaded in every Win32 process, so it must be in the list.
  EXPECT_TRUE(std::any_of(modules.begin(), modules.end(), [&](auto& m) { return lower(m).ends_with("kernel32.dll"); }));
}

}  // namespace
}  // namespace velmora::platform
