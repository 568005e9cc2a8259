// The UI files compiled into the executable.
#pragma once

#include <optional>
#include <string_view>

namespace velmora::assets {

struct Asset {
  std::string_view name;
  std::string_view bytes;
  std::string_view mime;
};

// `name` without a leading slash, as in "index.html" or "fonts/VmSans-Bold.ttf".
std::optional<Asset> find(std::string_view name);

std::string_view mime_type(std::string_view name);

}  // namespace velmora::assets
