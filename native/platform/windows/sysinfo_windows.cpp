// Machine and process facts from Win32: memory status, processor topology, the
// true version from ntdll (GetVersionEx lies to unmanifested programs) and Tool
// Help snapshots. The cpuid leaves are read in cpuid_x86.cpp.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstring>

#include "platform/sysinfo.h"
#include "platform/windows/win_error.h"

namespace velmora::platform {

namespace {

// Owns one Tool Help snapshot handle and closes it when the scope ends. Copying is deleted so that
// the handle is closed only once.
class Snapshot {
 public:
  explicit Snapshot(HANDLE h) : h_(h) {}
  ~Snapshot() {
    if (ok()) ::CloseHandle(h_);
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  // CreateToolhelp32Snapshot reports failure with INVALID_HANDLE_VALUE. A null handle is treated
  // the same way, so the destructor closes neither.
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

std::optional<MemoryStatus> memory_status() {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  // A zero total is treated like a failed call, so callers never get a status that claims no
  // physical memory.
  if (!::GlobalMemoryStatusEx(&ms) || ms.ullTotalPhys == 0) return std::nullopt;
  return MemoryStatus{ms.ullTotalPhys, ms.ullAvailPhys};
}

// ALL_PROCESSOR_GROUPS counts the processors of every group, not only those of the caller's group.
unsigned active_logical_processors() { return ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS); }

unsigned processor_cores() {
  DWORD len = 0;
  ::GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &len);
  // The first call passes no buffer and only asks for the size. It is expected to fail with
  // ERROR_INSUFFICIENT_BUFFER and set len; any other outcome gives 0.
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || len == 0) return 0;
  std::vector<std::uint8_t> buf(len);
  auto* first = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data());
  if (!::GetLogicalProcessorInformationEx(RelationProcessorCore, first, &len)) return 0;
  // One record per core; a core none of whose processors is active does not count.
  unsigned cores = 0;
  // Records differ in length, so the walk advances by each record's Size. A zero Size stops the
  // walk, because it would otherwise never advance.
  for (DWORD off = 0; off < len;) {
    auto* rec = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data() + off);
    if (rec->Size == 0) break;
    if (rec->Relationship == RelationProcessorCore) {
      bool active = false;
      // A core counts once if any of its group masks is nonzero. For example, one group with mask
      // 0b0011 (two logical processors) adds 1.
      for (WORD g = 0; g < rec->Processor.GroupCount; ++g) active = active || rec->Processor.GroupMask[g].Mask != 0;
      if (active) ++cores;
    }
    off += rec->Size;
  }
  return cores;
}

OsVersionFacts os_version_facts() {
  OsVersionFacts f;
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return f;
  auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return f;
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  // RtlGetVersion returns zero on success. On any failure, f is returned as default-constructed,
  // without windows_version filled in.
  if (fn(&v) != 0) return f;
  f.windows_version = std::array<std::uint32_t, 3>{v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber};
  return f;
}

ProcessId current_process_id() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

std::vector<std::pair<ProcessId, ProcessId>> process_parents() {
  std::vector<std::pair<ProcessId, ProcessId>> out;
  Snapshot snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.ok()) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e)) {
    // Each pair is (process id, parent process id) as the snapshot recorded them.
    out.emplace_back(static_cast<ProcessId>(e.th32ProcessID), static_cast<ProcessId>(e.th32ParentProcessID));
  }
  return out;
}

std::optional<ProcessMemoryCounters> process_memory(ProcessId pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return std::nullopt;
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  const BOOL ok = ::GetProcessMemoryInfo(h, &pmc, sizeof pmc);
  DWORD code = 0;
  // The exit code is read while the handle is still open. A process that has already exited is
  // reported as absent rather than with stale counters.
  const bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  ::CloseHandle(h);
  if (!ok || !alive) return std::nullopt;
  return ProcessMemoryCounters{pmc.WorkingSetSize, pmc.PeakWorkingSetSize};
}

std::vector<std::string> process_module_paths(ProcessId pid) {
  std::vector<std::string> out;
  // TH32CS_SNAPMODULE32 adds the 32-bit modules of a 32-bit process to the listing.
  Snapshot snap(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pid));
  if (!snap.ok()) return out;
  MODULEENTRY32W m{};
  m.dwSize = sizeof m;
  for (BOOL more = ::Module32FirstW(snap.get(), &m); more; more = ::Module32NextW(snap.get(), &m)) {
    std::string path = win::narrow(m.szExePath);
    // A path that was already seen is skipped, and the rest keep their first-seen order. The
    // linear search makes the cost grow with the square of the module count.
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace velmora::platform
