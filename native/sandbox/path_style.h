// Which path rules a text follows. The host builds and tests both on any OS.
#pragma once

namespace velmora::sandbox {

enum class PathStyle {
  windows,  // drive letters, "\" between names
  posix,    // one tree from "/"
};

#ifdef _WIN32
inline constexpr PathStyle native_style = PathStyle::windows;
#else
inline constexpr PathStyle native_style = PathStyle::posix;
#endif

}  // namespace velmora::sandbox
