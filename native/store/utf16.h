// UTF-8 text to and from the UTF-16 little-endian bytes a credential holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::store {

// The UTF-16 code units `utf8` takes (two for a character outside the Basic
// Multilingual Plane); nullopt when it is not valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view utf8);

// `utf8` as UTF-16LE bytes, appended to `out`; false when it is not valid UTF-8.
bool append_utf16le(std::string_view utf8, std::vector<std::uint8_t>& out);

// UTF-16LE bytes as UTF-8 text; nullopt for an odd byte count or an unpaired surrogate.
std::optional<std::string> utf16le_to_utf8(std::span<const std::uint8_t> bytes);

}  // namespace velmora::store
