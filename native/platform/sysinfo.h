// Raw facts about the machine and its processes. The rules that turn them into
// what the page sees (brand clean-up, feature list, OS naming) live in the host,
// so they can be tested with made-up figures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::platform {

struct MemoryStatus {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// Physical memory; nullopt when the system does not say.
std::optional<MemoryStatus> memory_status();

// Logical processors that are online now; 0 when unknown.
unsigned active_logical_processors();
// Distinct processor cores among the online processors; 0 when unknown.
unsigned processor_cores();

// The cpuid leaves the host reads, and the OS's extended-state mask (XCR0).
struct CpuidLeaves {
  bool present = false;  // false on a processor without cpuid
  std::uint32_t max_basic = 0;
  std::uint32_t leaf1_ecx = 0, leaf1_edx = 0;
  std::uint32_t leaf7_ebx = 0, leaf7_ecx = 0, leaf7_edx = 0;  // leaf 7, sub-leaf 0
  std::uint32_t leaf7_1_eax = 0;                              // leaf 7, sub-leaf 1
  std::uint64_t xcr0 = 0;  // 0 unless the OS enabled xgetbv (OSXSAVE)
  std::uint32_t max_extended = 0;
  std::array<char, 48> brand{};  // leaves 0x80000002..4, when max_extended allows
};

CpuidLeaves read_cpuid();

// What the OS says about its own name and version: the os-release text on
// Linux, the true version triple on Windows.
struct OsVersionFacts {
  std::optional<std::string> os_release;
  std::optional<std::array<std::uint32_t, 3>> windows_version;  // major, minor, build
};

OsVersionFacts os_version_facts();

using ProcessId = std::uint32_t;

ProcessId current_process_id();

// One snapshot of every process as (id, parent id).
std::vector<std::pair<ProcessId, ProcessId>> process_parents();

struct ProcessMemoryCounters {
  std::uint64_t current_bytes = 0;  // resident set now
  std::uint64_t peak_bytes = 0;     // highest resident set so far
};

// nullopt when the process is gone or cannot be read.
std::optional<ProcessMemoryCounters> process_memory(ProcessId pid);

// The files a process has loaded as code (its executable and libraries), each once;
// empty when the process is gone or the system does not say.
std::vector<std::string> process_module_paths(ProcessId pid);

}  // namespace velmora::platform
