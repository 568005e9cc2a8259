// The rules behind app_info and sys_info (brand text, feature list, OS naming,
// engine build line), with made-up inputs, and sys_info against this machine.
#include "app/sys_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "app/app_info.h"
#include "sandbox_test_util.h"

namespace velmora {
namespace {

using platform::CpuidLeaves;

#ifndef _WIN32  // the shell and its tools
// Output of a shell command (test fixtures only).
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}
#endif

// Fills only the brand fields. Text longer than the brand array is cut to its size, and shorter
// text leaves the rest zero-filled. The test below shows that an extended maximum of 0x80000003 is
// rejected, so this value clears that check.
CpuidLeaves brand_leaves(std::string_view brand) {
  CpuidLeaves c;
  c.present = true;
  c.max_basic = 1;
  c.max_extended = 0x80000008u;
  std::copy_n(brand.data(), std::min(brand.size(), c.brand.size()), c.brand.begin());
  return c;
}

TEST(SysInfoBrand, CollapsesSpacesAndDropsTrailingNuls) {
  // The explicit length of 52 keeps the embedded NULs. Built from the literal alone, the string
  // would stop at the first NUL.
  const std::string padded("  Intel(R)  Core(TM)   i7-1065G7\tCPU @ 1.30GHz   \0\0\0", 52);
  EXPECT_EQ(cpu_brand(brand_leaves(padded)), "Intel(R) Core(TM) i7-1065G7 CPU @ 1.30GHz");
  EXPECT_EQ(cpu_brand(brand_leaves("AMD EPYC")), "AMD EPYC");
  // Nothing but spaces and NULs, or no brand leaves at all.
  EXPECT_EQ(cpu_brand(brand_leaves("      ")), kUnknownProcessor);
  CpuidLeaves no_leaves = brand_leaves("Real Brand");
  // Lowering only the extended maximum makes the brand unknown, even though brand text is present.
  no_leaves.max_extended = 0x80000003u;
  EXPECT_EQ(cpu_brand(no_leaves), kUnknownProcessor);
  // A default CpuidLeaves is taken as having no cpuid at all, so it also gives the unknown brand.
  EXPECT_EQ(cpu_brand(CpuidLeaves{}), kUnknownProcessor);
}

// Every feature bit set, and an OS that saves every register set.
CpuidLeaves all_features() {
  CpuidLeaves c;
  c.present = true;
  // The "no leaf 7" case lowers this to 6 and loses every leaf-7 feature, so 13 is what lets leaf
  // 7 count here.
  c.max_basic = 13;
  c.leaf1_ecx = 0xFFFFFFFFu;
  c.leaf1_edx = 0xFFFFFFFFu;
  c.leaf7_ebx = 0xFFFFFFFFu;
  c.leaf7_ecx = 0xFFFFFFFFu;
  c.leaf7_1_eax = 0xFFFFFFFFu;
  c.xcr0 = 0xE7;
  return c;
}

// The order here is the order cpu_features must return. The comparison is on whole vectors, so
// order matters as much as membership.
const std::vector<std::string> kAll = {"sse2",     "sse3",     "ssse3",    "sse4.1",   "sse4.2",     "popcnt",
                                       "avx",      "avx2",     "fma",      "f16c",     "bmi1",       "bmi2",
                                       "avx512f",  "avx512cd", "avx512bw", "avx512dq", "avx512vl",   "avx512vbmi",
                                       "avx512vnni", "avx512bf16"};
// With AVX state refused, everything that needs it drops, including avx2, fma and f16c, while
// popcnt, bmi1 and bmi2 stay.
const std::vector<std::string> kNoAvx = {"sse2", "sse3", "ssse3", "sse4.1", "sse4.2", "popcnt", "bmi1", "bmi2"};
const std::vector<std::string> kAvxOnly = {"sse2", "sse3", "ssse3", "sse4.1", "sse4.2", "popcnt",
                                           "avx",  "avx2", "fma",   "f16c",   "bmi1",   "bmi2"};

TEST(SysInfoFeatures, ListsInOrderAndNeedsTheOsForAvxState) {
  struct Case {
    const char* name;
    std::function<void(CpuidLeaves&)> change;
    std::vector<std::string> expected;
  };
  // Each case starts from all_features and changes one thing. For example, "no leaf 7" keeps avx,
  // fma and f16c from leaf 1, but loses avx2, bmi1, bmi2 and all avx512 entries.
  const Case cases[] = {
      {"everything", [](CpuidLeaves&) {}, kAll},
      {"OS saves no AVX state", [](CpuidLeaves& c) { c.xcr0 = 0x3; }, kNoAvx},
      {"OSXSAVE off", [](CpuidLeaves& c) { c.leaf1_ecx &= ~(1u << 27); }, kNoAvx},
      {"OS saves AVX but not AVX-512 state", [](CpuidLeaves& c) { c.xcr0 = 0x7; }, kAvxOnly},
      {"no leaf 7", [](CpuidLeaves& c) { c.max_basic = 6; },
       {"sse2", "sse3", "ssse3", "sse4.1", "sse4.2", "popcnt", "avx", "fma", "f16c"}},
      {"no cpuid", [](CpuidLeaves& c) { c.present = false; }, {}},
      {"only SSE2 and AVX-512 BF16",
       [](CpuidLeaves& c) {
         // Only the bit the "OSXSAVE off" case clears is kept in this register, and xcr0 keeps
         // all_features' value. That makes avx512bf16 appear without avx512f, so each feature is
         // judged on its own bit plus OS state.
         c.leaf1_ecx = 1u << 27;
         c.leaf1_edx = 1u << 26;
         c.leaf7_ebx = c.leaf7_ecx = 0;
         c.leaf7_1_eax = 1u << 5;
       },
       {"sse2", "avx512bf16"}},
  };
  for (const auto& c : cases) {
    CpuidLeaves leaves = all_features();
    c.change(leaves);
    EXPECT_EQ(cpu_features(leaves), c.expected) << c.name;
  }
}

TEST(SysInfoOs, NamesWindowsFromTheVersionTriple) {
  struct Case {
    std::optional<std::array<std::uint32_t, 3>> version;
    const char* name;
    const char* text;
  };
  // A 10.0 version with build 22000 or above is named Windows 11, and 21999 is named Windows 10.
  // Other majors get the plain name, and no version gives an empty text. The text is always the
  // dotted triple.
  const Case cases[] = {
      {std::array<std::uint32_t, 3>{10, 0, 22631}, "Windows 11", "10.0.22631"},
      {std::array<std::uint32_t, 3>{10, 0, 22000}, "Windows 11", "10.0.22000"},
      {std::array<std::uint32_t, 3>{10, 0, 21999}, "Windows 10", "10.0.21999"},
      {std::array<std::uint32_t, 3>{6, 3, 9600}, "Windows", "6.3.9600"},
      {std::nullopt, "Windows", ""},
  };
  for (const auto& c : cases) {
    auto id = windows_os_identity(c.version);
    EXPECT_EQ(id.name, c.name);
    EXPECT_EQ(id.version, c.text);
  }
}

TEST(SysInfoOs, ReadsNameAndVersionFromOsRelease) {
  // NAME wins over PRETTY_NAME, CRLF endings are handled, and lines starting with # are skipped.
  auto id = os_release_identity(
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\r\n# NAME=commented\nNAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID=\"12\"\nID=debian\n");
  EXPECT_EQ(id.name, "Debian GNU/Linux");
  EXPECT_EQ(id.version, "12");
  // Single quotes keep inner double quotes literally, and an unquoted value is taken as it stands.
  id = os_release_identity("NAME='Tiny \"OS\"'\nVERSION_ID=3.19.1\n");
  EXPECT_EQ(id.name, "Tiny \"OS\"");
  EXPECT_EQ(id.version, "3.19.1");
  // After C++ unescaping the input is NAME="Back\\slash \"q\"", and backslash escapes inside
  // double quotes then give Back\slash "q". A missing VERSION_ID leaves the version empty.
  id = os_release_identity("NAME=\"Back\\\\slash \\\"q\\\"\"\n");
  EXPECT_EQ(id.name, "Back\\slash \"q\"");
  EXPECT_EQ(id.version, "");
  // No file content at all falls back to the name Linux.
  id = os_release_identity(std::nullopt);
  EXPECT_EQ(id.name, "Linux");
  EXPECT_EQ(id.version, "");
}

TEST(SysInfoCores, CapsPhysicalAtLogicalAndFallsBack) {
  struct Case {
    unsigned logical, cores;
    std::uint64_t want_logical, want_physical;
  };
  // A logical count of 0 becomes 1, a physical count of 0 copies the logical one, and physical is
  // capped at logical. So {0,3} first makes logical 1, then caps physical at 1.
  const Case cases[] = {{8, 4, 8, 4}, {8, 0, 8, 8}, {4, 6, 4, 4}, {0, 0, 1, 1}, {0, 3, 1, 1}};
  for (const auto& c : cases) {
    auto counts = core_counts(c.logical, c.cores);
    EXPECT_EQ(counts.logical, c.want_logical) << c.logical << "/" << c.cores;
    EXPECT_EQ(counts.physical, c.want_physical) << c.logical << "/" << c.cores;
  }
}

TEST(AppInfoEngine, DescribesTheBuildFromTheBuildFile) {
  const std::string long_line(300, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"own build on line 2", "  llama.cpp b6500 (abc123)  \nBuild: own\n", "llama.cpp b6500 (abc123) (own build)"},
      {"own build on line 4", "b1\nx\ny\n  Build: own \r\n", "b1 (own build)"},
      {"Build: own on line 5", "b1\na\nb\nc\nBuild: own\n", "b1 (official release zip)"},
      {"release", "b1\r\nBuild: release\r\n", "b1 (official release zip)"},
      {"no newline at all", "b1", "b1 (official release zip)"},
      {"empty file", "", std::nullopt},
      {"blank first line", "   \nBuild: own\n", std::nullopt},
      {"300 characters", long_line, std::string(160, 'x') + " (official release zip)"},
      // 159 ASCII characters then two 2-byte characters: one of them fits.
      {"cut between characters", std::string(159, 'a') + "\xC3\xA9\xC3\xA9",
       std::string(159, 'a') + "\xC3\xA9 (official release zip)"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_description(c.text), c.expected) << c.name;
}

#ifndef _WIN32  // the Linux keyring's run script
TEST(AppInfoKeyStore, NamesThePrivateKeyringTheRunScriptStarted) {
  ::setenv("VELMORA_KEYRING_DIR", "/home/a/.local/share/velmora-keyring", 1);
  // The label is built from the environment variable on each call, which the second call after
  // unsetenv shows by getting the default text back.
  const auto label = app_info({}).value("keyStore", "");
  ::unsetenv("VELMORA_KEYRING_DIR");
  EXPECT_EQ(label, "Velmora's own keyring in /home/a/.local/share/velmora-keyring, unlocked with your passphrase");
  EXPECT_EQ(app_info({}).value("keyStore", ""), "the system keyring (Secret Service)");
}
#endif

TEST(AppInfoEngine, ReadsBuildInfoFromTheEngineFolder) {
  testing::TempDir t;
  // With no build file the result has no engine key at all, not an empty one.
  auto info = app_info(t.path() / "engine");
#ifdef _WIN32
  EXPECT_EQ(info, (nlohmann::json{{"version", "1.0.0"}, {"platform", "windows"}, {"arch", "x86_64"}, {"keyStore", "Windows Credential Manager"}}));
#else
  EXPECT_EQ(info, (nlohmann::json{{"version", "1.0.0"}, {"platform", "linux"}, {"arch", "x86_64"}, {"keyStore", "the system keyring (Secret Service)"}}));
#endif
  testing::write_file(t.path() / "engine" / kEngineBuildFile, "b6500\nBuild: own\n");
  EXPECT_EQ(app_info(t.path() / "engine").value("engine", ""), "b6500 (own build)");
  // An empty build file also leaves the engine key out, matching the empty-file case above.
  testing::write_file(t.path() / "engine" / kEngineBuildFile, "");
  EXPECT_FALSE(app_info(t.path() / "engine").contains("engine"));
  EXPECT_EQ(default_engine_dir().filename(), "engine");
}

#ifndef _WIN32  // /proc and the Linux system tools
// ---- this machine ----

std::uint64_t meminfo_kib(const std::string& key) {
  // rfind with position 0 is a starts-with test on "Key:". stoull skips the spaces and stops at "
  // kB". A missing key gives 0.
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

// Rejoins whitespace-separated words with single spaces. A brand equal to its own collapse has no
// doubled, leading or trailing whitespace.
std::string collapse(const std::string& s) {
  std::istringstream in(s);
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

TEST(SysInfoMachine, MatchesTheSystemTools) {
  auto info = sys_info();
  // MemTotal is in KiB, so the reported byte total must be exactly 1024 times it and equal free's
  // byte figure.
  EXPECT_EQ(info["totalMemoryBytes"].get<std::uint64_t>(), meminfo_kib("MemTotal") * 1024);
  EXPECT_EQ(info["totalMemoryBytes"].get<std::uint64_t>(),
            std::stoull(run("free -b | awk '/^Mem:/ {print $2}'")));
  const auto available = info["availableMemoryBytes"].get<std::uint64_t>();
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, info["totalMemoryBytes"].get<std::uint64_t>());

  EXPECT_EQ(info["logicalCores"].get<std::uint64_t>(), std::stoull(run("getconf _NPROCESSORS_ONLN")));
  // lscpu's parseable listing names one (core, socket) pair per online processor.
  std::set<std::string> cores;
  // Each line is a "core,socket" pair, so the set of distinct pairs counts physical cores across
  // every socket.
  std::istringstream listing(run("lscpu -p=CORE,SOCKET | grep -v '^#'"));
  for (std::string line; std::getline(listing, line);) cores.insert(line);
  ASSERT_FALSE(cores.empty());
  EXPECT_EQ(info["physicalCores"].get<std::uint64_t>(), cores.size());

  // The kernel's "model name" is no reference: under a hypervisor it may name the
  // processor differently from what cpuid tells a program. The form is what we can check.
  const auto brand = info["cpuBrand"].get<std::string>();
  EXPECT_NE(brand, kUnknownProcessor);
  EXPECT_EQ(brand, collapse(brand));
  // Sourcing os-release in a shell gives the reference values for NAME and VERSION_ID, quotes and
  // escapes included.
  EXPECT_EQ(info["osName"], run(". /etc/os-release && printf %s \"$NAME\""));
  EXPECT_EQ(info["osVersion"], run(". /etc/os-release && printf %s \"$VERSION_ID\""));
  EXPECT_EQ(info["arch"], "x86_64");
}

TEST(SysInfoMachine, FeaturesAgreeWithTheKernelsFlags) {
  // The kernel lists a flag only when the processor has it and the kernel saves
  // its state, as our own test does.
  std::istringstream flags(run("grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2"));
  std::set<std::string> have;
  for (std::string f; flags >> f;) have.insert(f);
  // Maps our feature labels to the kernel's flag names. Expected is built in this table's order,
  // so the comparison also checks that sys_info lists features in that order.
  const std::pair<const char*, const char*> names[] = {
      {"sse2", "sse2"},         {"sse3", "pni"},          {"ssse3", "ssse3"},       {"sse4.1", "sse4_1"},
      {"sse4.2", "sse4_2"},     {"popcnt", "popcnt"},     {"avx", "avx"},           {"avx2", "avx2"},
      {"fma", "fma"},           {"f16c", "f16c"},         {"bmi1", "bmi1"},         {"bmi2", "bmi2"},
      {"avx512f", "avx512f"},   {"avx512cd", "avx512cd"}, {"avx512bw", "avx512bw"}, {"avx512dq", "avx512dq"},
      {"avx512vl", "avx512vl"}, {"avx512vbmi", "avx512vbmi"}, {"avx512vnni", "avx512_vnni"},
      {"avx512bf16", "avx512_bf16"},
  };
  std::vector<std::string> expected;
  for (const auto& [ours, kernel] : names) {
    if (have.count(kernel) != 0) expected.emplace_back(ours);
  }
  EXPECT_EQ(sys_info()["cpuFeatures"].get<std::vector<std::string>>(), expected);
}
#endif

}  // namespace
}  // namespace velmora
