// Machine and process facts from /proc, /sys and os-release (the cpuid leaves: cpuid_x86.cpp).
#include <dirent.h>
#include <unistd.h>


#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/sysinfo.h"

namespace velmora::platform {

namespace {

// Reads the whole file as raw bytes, to the end of the stream rather than by a stated size. It
// returns nullopt when the file cannot be opened or the read hits a hard error (badbit). An empty
// file gives an empty string.
std::optional<std::string> read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Strips only spaces, tabs and newlines at both ends, so a carriage return or other whitespace
// stays in the view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

// The kB figure of "Key:   1234 kB" in a /proc key-value file, in bytes.
std::optional<std::uint64_t> kib_field(std::string_view text, std::string_view key) {
  // Walks the text one line at a time, and the first line that matches decides the result.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // On the last line without a newline this steps past the end, which ends the loop.
    pos = end + 1;
    // The key must be followed directly by ':', so "VmRSS" does not match a line starting
    // "VmRSSx:".
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      std::string_view rest = trim(line.substr(key.size() + 1));
      auto kib = parse_number<std::uint64_t>(rest);
      // A matching line whose figure cannot be parsed returns nullopt without searching further.
      // Figures above UINT64_MAX / 1024 are refused because the multiply would wrap. Example:
      // "MemTotal:  16384 kB" gives 16384 * 1024 = 16777216.
      if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
      return *kib * 1024;
    }
  }
  return std::nullopt;
}

// "0-3,6,8-9" -> {0,1,2,3,6,8,9}
std::vector<unsigned> cpu_list(std::string_view text) {
  // Any malformed part, such as an empty part ("0,,1"), a reversed range ("3-1") or a span over
  // 65536, empties the whole result. A trailing comma is accepted. For "0-3,6", dash=1 gives 0..3,
  // then "6" has no dash and reuses first as last.
  std::vector<unsigned> out;
  text = trim(text);
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    std::size_t dash = part.find('-');
    auto first = parse_number<unsigned>(part.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : parse_number<unsigned>(part.substr(dash + 1));
    if (!first || !last || *last < *first || *last - *first > 65536) return {};
    for (unsigned c = *first; c <= *last; ++c) out.push_back(c);
  }
  return out;
}

}  // namespace

// MemTotal is required. A missing MemAvailable line reports 0 available bytes.
std::optional<MemoryStatus> memory_status() {
  auto text = read_small_file("/proc/meminfo");
  if (!text) return std::nullopt;
  auto total = kib_field(*text, "MemTotal");
  if (!total) return std::nullopt;
  MemoryStatus m;
  m.total_bytes = *total;
  m.available_bytes = kib_field(*text, "MemAvailable").value_or(0);
  return m;
}

unsigned active_logical_processors() {
  // A failed sysconf (-1) or a count of 0 both give 0.
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

// Gives 0 when the online list or any CPU's sibling list cannot be read, and also when the list is
// empty. Example: CPUs 0-3 with sibling lists "0,2" and "1,3" give 2 cores.
unsigned processor_cores() {
  auto online = read_small_file("/sys/devices/system/cpu/online");
  if (!online) return 0;
  // The processors that share one core name the same sibling list.
  std::set<std::string> cores;
  for (unsigned cpu : cpu_list(*online)) {
    std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    auto siblings = read_small_file((base + "core_cpus_list").c_str());
    if (!siblings) siblings = read_small_file((base + "thread_siblings_list").c_str());
    if (!siblings) return 0;
    // Trimmed so a trailing newline cannot make identical lists count as different cores.
    cores.insert(std::string(trim(*siblings)));
  }
  return static_cast<unsigned>(cores.size());
}

OsVersionFacts os_version_facts() {
  OsVersionFacts f;
  f.os_release = read_small_file("/etc/os-release");
  // When neither file can be read, os_release stays nullopt.
  if (!f.os_release) f.os_release = read_small_file("/usr/lib/os-release");
  return f;
}

ProcessId current_process_id() { return static_cast<ProcessId>(::getpid()); }

std::vector<std::pair<ProcessId, ProcessId>> process_parents() {
  std::vector<std::pair<ProcessId, ProcessId>> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    auto pid = parse_number<ProcessId>(name);
    // The round trip rejects entries that are not exactly a number, such as "12abc", which
    // from_chars would read as 12, or "012".
    if (!pid || std::to_string(*pid) != name) continue;
    auto stat = read_small_file(("/proc/" + std::string(name) + "/stat").c_str());
    if (!stat) continue;  // gone meanwhile
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    std::size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    long long ppid = -1;
    // Entries with a missing or negative ppid are dropped, while a ppid of 0 is kept.
    if (!(rest >> state >> ppid) || ppid < 0) continue;
    out.emplace_back(*pid, static_cast<ProcessId>(ppid));
  }
  ::closedir(dir);
  return out;
}

std::optional<ProcessMemoryCounters> process_memory(ProcessId pid) {
  auto text = read_small_file(("/proc/" + std::to_string(pid) + "/status").c_str());
  if (!text) return std::nullopt;
  // Kernel threads and zombies have no memory lines.
  auto rss = kib_field(*text, "VmRSS");
  if (!rss) return std::nullopt;
  ProcessMemoryCounters m;
  m.current_bytes = *rss;
  // When the VmHWM line is absent, the peak falls back to the current RSS.
  m.peak_bytes = kib_field(*text, "VmHWM").value_or(*rss);
  return m;
}

std::vector<std::string> process_module_paths(ProcessId pid) {
  std::vector<std::string> out;
  auto text = read_small_file(("/proc/" + std::to_string(pid) + "/maps").c_str());
  if (!text) return out;
  // Each line: address perms offset device inode [path]; the path may hold spaces.
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // The path is taken from the first '/' to the end of the line. Lines without a '/' are
    // skipped.
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    // Duplicates are removed by a linear search, which keeps the order of first appearance.
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace velmora::platform
