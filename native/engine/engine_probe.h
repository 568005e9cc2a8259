// The health sequence's probe: one GET on a fresh loopback connection, only the
// status code read back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/net.h"

namespace velmora::engine {

struct ProbeTimeouts {
  std::chrono::milliseconds connect{500};
  std::chrono::milliseconds io{3000};
};

platform::NetResult<std::uint16_t> probe_status(std::uint16_t port, const std::string& path,
                                                const std::optional<std::string>& api_key,
                                                ProbeTimeouts timeouts = {});

}  // namespace velmora::engine
