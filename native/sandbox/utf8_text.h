// Bytes from disk as text for the page.
#pragma once

#include <string>
#include <string_view>

namespace velmora::sandbox {

// `bytes` as UTF-8, each invalid sequence (its longest well-formed start, or one
// byte) replaced by one U+FFFD, as the Unicode standard recommends.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velmora::sandbox
