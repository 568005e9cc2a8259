// Standard base64 (RFC 4648 alphabet, "=" padding). Decoding is strict: the
// length is a multiple of 4, "=" appears only as the last one or two characters,
// and every other character is from the alphabet. Leftover bits of a padded last
// group are not checked, as in the page's own decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// nullopt when `text` is not valid base64 by the rules above.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace velmora::base64
