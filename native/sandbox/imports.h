// Copies of outside files in the app data's `imports` folder: the only way a
// file the user picked or dropped reaches the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/coded_error.h"

namespace velmora::sandbox {

// Room every import leaves free on the volume beyond the copy itself.
inline constexpr std::uint64_t kImportHeadroomBytes = 67'108'864;
inline constexpr const char* kNoSpaceMessage = "not enough free space to import this file";

struct PickedFile {
  std::string name;  // the source's file name
  std::filesystem::path path;  // the copy
  std::uint64_t size_bytes = 0;
  std::string mime_type;
};

nlohmann::json to_json(const std::vector<PickedFile>& files);

// Free bytes for the user at a folder; an error means "unknown" and skips the check.
using FreeSpaceFn = std::function<Result<std::uint64_t>(const std::filesystem::path& folder)>;

// The folder the copies go to, under `root`.
std::filesystem::path imports_dir(const std::filesystem::path& root);

// Copies each file of `sources` into the imports folder under a fresh name
// ("<12 hex>-<safe name>"), in order. Folders (and anything that is not a regular
// file) are skipped. The first failure stops the call; copies made before it stay,
// the failed one is removed.
Result<std::vector<PickedFile>> import_files(const std::filesystem::path& root,
                                             const std::vector<std::filesystem::path>& sources,
                                             const FreeSpaceFn& free_space);

}  // namespace velmora::sandbox
