// Z85 (ZeroMQ RFC 32) encoding, used for the per-process bridge key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// Length must be a multiple of 4; returns nullopt otherwise.
std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text);

// 16 fresh random bytes as 20 Z85 characters. Never stored anywhere.
std::string make_bridge_key();

}  // namespace velmora
