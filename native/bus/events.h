// Host-to-page events. Emit from any thread; the shell delivers them in order.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace velmora {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

}  // namespace velmora
