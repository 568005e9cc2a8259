// Which top-level navigations the window may make, and which pop-ups (none).
#pragma once

#include <string_view>

namespace velmora {

// Where the window serves the app from: its own scheme (velmora://localhost, the
// GTK window) or a local host name over http(s) (velmora.localhost, WebView2's
// virtual host). Only that one is allowed: elsewhere the other is whatever listens
// on the machine (on Linux, velmora.localhost is loopback port 80).
enum class AppOrigin { own_scheme, local_host };

bool navigation_allowed(std::string_view url, AppOrigin served);

// Every new-window request (window.open, target links, middle clicks) is refused.
constexpr bool new_window_allowed(std::string_view /*url*/) { return false; }

}  // namespace velmora
