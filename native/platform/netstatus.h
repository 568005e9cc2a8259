// Whether the computer is online and whether its connection is metered, as the
// system's network monitor sees it.
#pragma once

#include <optional>

namespace velmora::platform {

struct NetworkState {
  bool online = true;
  bool metered = false;
};

// nullopt when the state cannot be determined.
std::optional<NetworkState> network_state();

}  // namespace velmora::platform
