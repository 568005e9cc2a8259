// sys_info: memory, processors and operating system, measured afresh on each call.
// The rules are pure functions over the platform's raw facts, so both the Linux
// and the Windows rules are tested on any machine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sysinfo.h"

namespace velmora {

inline constexpr const char* kUnknownProcessor = "Unknown processor";

// The 48 brand bytes as text: trailing NULs dropped, words joined by one space.
std::string clean_cpu_brand(std::string_view raw);
// The brand string of these leaves, or "Unknown processor".
std::string cpu_brand(const platform::CpuidLeaves& leaves);

// The supported extensions in the fixed order, AVX and AVX-512 only when the OS
// saves their registers.
std::vector<std::string> cpu_features(const platform::CpuidLeaves& leaves);

struct OsIdentity {
  std::string name;
  std::string version;
};

// Windows 10/11 naming from the true version triple; "Windows" and "" without one.
OsIdentity windows_os_identity(const std::optional<std::array<std::uint32_t, 3>>& version);
// NAME and VERSION_ID of an os-release text; "Linux" and "" without one.
OsIdentity os_release_identity(const std::optional<std::string>& text);

// physicalCores: the core count capped at the logical count, the logical count
// when unknown. logicalCores is at least 1.
struct CoreCounts {
  std::uint64_t logical = 1;
  std::uint64_t physical = 1;
};
CoreCounts core_counts(unsigned logical, unsigned cores);

// The whole sys_info record of this machine.
nlohmann::json sys_info();

// The architecture this build runs on.
const char* build_arch();

}  // namespace velmora
