// What the page may ask an engine through the proxy: the methods, paths and
// queries of the inference endpoints, nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bus/coded_error.h"

namespace velmora::engine {

inline constexpr std::size_t kMaxProxyBodyBytes = 67'108'864;
inline constexpr std::size_t kMaxQueryBytes = 256;

bool method_allowed(std::string_view method);
// `target` is a path with an optional "?query".
bool target_allowed(std::string_view target);

// The checks of engine_fetch that need no engine, in order; the first failure wins.
Status check_fetch_request(std::string_view request_id, std::string_view method, std::string_view target,
                           const std::optional<std::string>& body_json);

}  // namespace velmora::engine
