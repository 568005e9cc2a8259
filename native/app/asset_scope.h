// The asset protocol lets the page show images from three app-data folders only.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora {

// The file to serve for `path_text`, or nothing when it lies outside attachments,
// imports and cache (after links are resolved) or does not exist.
std::optional<std::filesystem::path> resolve_asset_path(const std::filesystem::path& root, std::string_view path_text);

}  // namespace velmora
