/*
 * Turns the platform's raw facts (memory status, processor counts, CPUID leaves, Windows version
 * or os-release text) into the sys_info record. sys_info gathers the facts on each call and passes
 * them through the pure helpers here. It chooses the Windows or the os-release naming at compile
 * time.
 */
#include "app/sys_info.h"

namespace velmora {

namespace {

// Bit n of a CPUID or XCR0 register value, counting from 0.
bool bit(std::uint32_t reg, unsigned n) { return ((reg >> n) & 1u) != 0; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// XCR0: x87 | SSE | AVX (bits 0-2) and opmask | ZMM_Hi256 | Hi16_ZMM (bits 5-7).
constexpr std::uint64_t kAvxState = 0x6;
constexpr std::uint64_t kAvx512State = 0xE6;

// One os-release value: unquoted, or in "" / '' with backslash escapes in "".
std::string os_release_value(std::string_view v) {
  // Only a value that opens and closes with the same quote is unquoted; "Fedora without a closing
  // quote is kept as written.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    char quote = v.front();
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Inside double quotes a backslash keeps only the next character, so "a\"b" gives a"b;
      // inside single quotes backslashes stay.
      if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::string clean_cpu_brand(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    while (i < raw.size() && is_space(raw[i])) ++i;
    std::size_t start = i;
    while (i < raw.size() && !is_space(raw[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(raw.substr(start, i - start));
    }
  }
  return out;
}

std::string cpu_brand(const platform::CpuidLeaves& leaves) {
  // The brand string needs extended leaves 0x80000002 to 0x80000004, so a highest extended leaf of
  // 0x80000003 or less gives the fallback.
  if (!leaves.present || leaves.max_extended <= 0x80000003u) return kUnknownProcessor;
  std::string brand = clean_cpu_brand(std::string_view(leaves.brand.data(), leaves.brand.size()));
  return brand.empty() ? std::string(kUnknownProcessor) : brand;
}

std::vector<std::string> cpu_features(const platform::CpuidLeaves& c) {
  std::vector<std::string> out;
  if (!c.present) return out;
  // AVX counts only when the OS has enabled XSAVE (leaf 1 ECX bit 27) and XCR0 shows the AVX
  // register state saved; AVX-512 needs that and its own state bits as well.
  const bool os_avx = bit(c.leaf1_ecx, 27) && (c.xcr0 & kAvxState) == kAvxState;
  const bool os_avx512 = os_avx && (c.xcr0 & kAvx512State) == kAvx512State;
  // Leaf 7 fields are used only when the highest basic leaf is at least 7; otherwise those
  // features count as absent.
  const bool leaf7 = c.max_basic >= 7;
  struct Feature {
    const char* name;
    bool present;
  };
  const Feature features[] = {
      {"sse2", bit(c.leaf1_edx, 26)},
      {"sse3", bit(c.leaf1_ecx, 0)},
      {"ssse3", bit(c.leaf1_ecx, 9)},
      {"sse4.1", bit(c.leaf1_ecx, 19)},
      {"sse4.2", bit(c.leaf1_ecx, 20)},
      {"popcnt", bit(c.leaf1_ecx, 23)},
      {"avx", os_avx && bit(c.leaf1_ecx, 28)},
      {"avx2", os_avx && leaf7 && bit(c.leaf7_ebx, 5)},
      // FMA and F16C work on the AVX registers.
      {"fma", os_avx && bit(c.leaf1_ecx, 12)},
      {"f16c", os_avx && bit(c.leaf1_ecx, 29)},
      {"bmi1", leaf7 && bit(c.leaf7_ebx, 3)},
      {"bmi2", leaf7 && bit(c.leaf7_ebx, 8)},
      {"avx512f", os_avx512 && leaf7 && bit(c.leaf7_ebx, 16)},
      {"avx512cd", os_avx512 && leaf7 && bit(c.leaf7_ebx, 28)},
      {"avx512bw", os_avx512 && leaf7 && bit(c.leaf7_ebx, 30)},
      {"avx512dq", os_avx512 && leaf7 && bit(c.leaf7_ebx, 17)},
      {"avx512vl", os_avx512 && leaf7 && bit(c.leaf7_ebx, 31)},
      {"avx512vbmi", os_avx512 && leaf7 && bit(c.leaf7_ecx, 1)},
      {"avx512vnni", os_avx512 && leaf7 && bit(c.leaf7_ecx, 11)},
      {"avx512bf16", os_avx512 && leaf7 && bit(c.leaf7_1_eax, 5)},
  };
  // The output keeps the table's order, e.g. ["sse2","sse3",...,"avx2"], with absent features left
  // out.
  for (const auto& f : features) {
    if (f.present) out.emplace_back(f.name);
  }
  return out;
}

OsIdentity windows_os_identity(const std::optional<std::array<std::uint32_t, 3>>& version) {
  if (!version) return {"Windows", ""};
  auto [major, minor, build] = *version;
  std::string name = "Windows";
  // Windows 11 still reports major 10 and is told apart by build 22000 and up: {10,0,22631} gives
  // "Windows 11" and "10.0.22631", while {6,3,9600} gives "Windows" and "6.3.9600".
  if (major == 10) name = build >= 22000 ? "Windows 11" : "Windows 10";
  return {name, std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build)};
}

OsIdentity os_release_identity(const std::optional<std::string>& text) {
  OsIdentity id{"Linux", ""};
  if (!text) return id;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // A CRLF line ending is handled by dropping the trailing carriage return.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t eq = line.find('=');
    // Lines without '=' are skipped, and so are comment lines, even when they hold '='.
    if (eq == std::string_view::npos || line.starts_with('#')) continue;
    std::string_view key = line.substr(0, eq);
    std::string value = os_release_value(line.substr(eq + 1));
    // Later lines override earlier ones. An empty NAME keeps "Linux", while an empty VERSION_ID is
    // stored.
    if (key == "NAME" && !value.empty()) id.name = value;
    if (key == "VERSION_ID") id.version = value;
  }
  return id;
}

CoreCounts core_counts(unsigned logical, unsigned cores) {
  CoreCounts c;
  c.logical = logical > 0 ? logical : 1;
  // For (8, 4) both counts pass through; (4, 8) gives physical 4; (0, 0) gives 1 and 1.
  c.physical = cores > 0 && cores <= c.logical ? cores : c.logical;
  return c;
}

const char* build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#else
  return "unknown";
#endif
}

nlohmann::json sys_info() {
  // A failed memory query reports the default-constructed MemoryStatus values rather than an
  // error.
  auto memory = platform::memory_status().value_or(platform::MemoryStatus{});
  auto cores = core_counts(platform::active_logical_processors(), platform::processor_cores());
  auto cpu = platform::read_cpuid();
  auto facts = platform::os_version_facts();
#ifdef _WIN32
  OsIdentity os = windows_os_identity(facts.windows_version);
#else
  OsIdentity os = os_release_identity(facts.os_release);
#endif
  return {
      {"totalMemoryBytes", memory.total_bytes},
      {"availableMemoryBytes", memory.available_bytes},
      {"logicalCores", cores.logical},
      {"physicalCores", cores.physical},
      {"cpuBrand", cpu_brand(cpu)},
      {"cpuFeatures", cpu_features(cpu)},
      {"osName", os.name},
      {"osVersion", os.version},
      {"arch", build_arch()},
  };
}

}  // namespace velmora
