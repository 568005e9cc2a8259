// Which top-level navigations the window may make, and which pop-ups (none).
#pragma once

#include <string_view>

namespace velmora {

bool navigation_allowed(std::string_view url);

// Every new-window request (window.open, target links, middle clicks) is refused.
constexpr bool new_window_allowed(std::string_view /*url*/) { return false; }

}  // namespace velmora
