/*
 * Turns files from outside the app data into copies under the root's imports folder, and describes
 * them for the page. import_files walks the sources in order and skips anything that is not a
 * regular file. For each file it checks free space and then copies it under a random-prefixed safe
 * name. to_json turns the resulting entries into the array the page receives.
 */
#include "sandbox/imports.h"

#include "bus/os_error_map.h"
#include "platform/file_copy.h"
#include "platform/files.h"
#include "platform/system.h"
#include "sandbox/app_root.h"
#include "sandbox/safe_file_name.h"
#include "sandbox/utf8_text.h"

namespace velmora::sandbox {

namespace fs = std::filesystem;

namespace {

// Each random byte becomes two lowercase hex digits, high nibble first, so 0xA7 gives "a7" and 6
// bytes give 12 characters.
std::string random_hex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : platform::random_bytes(bytes)) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace

nlohmann::json to_json(const std::vector<PickedFile>& files) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : files) {
    out.push_back({{"name", f.name}, {"path", platform::path_utf8(f.path)}, {"sizeBytes", f.size_bytes}, {"mimeType", f.mime_type}});
  }
  return out;
}

fs::path imports_dir(const fs::path& root) { return *subdir_path(root, "imports"); }

Result<std::vector<PickedFile>> import_files(const fs::path& root, const std::vector<fs::path>& sources,
                                             const FreeSpaceFn& free_space) {
  std::vector<PickedFile> out;
  const fs::path dir = imports_dir(root);
  for (const fs::path& source : sources) {
    auto meta = platform::metadata(source);
    if (!meta) return from_os_error(meta.error());
    // Folders carry no entry; neither do pipes and devices, whose copy would never end.
    if (meta->type != platform::EntryType::file) continue;

    PickedFile entry;
    entry.size_bytes = meta->size;
    // A path with no file-name part is given "file". The name goes through utf8_lossy so the JSON
    // answer holds valid UTF-8, and the type is judged from that cleaned name.
    entry.name = source.has_filename() ? utf8_lossy(platform::path_utf8(source.filename())) : "file";
    entry.mime_type = std::string(mime_type_for_name(entry.name));

    // The folder is created before the space query, so free_space is asked about a folder that
    // exists.
    if (auto made = platform::create_dirs(dir); !made) return from_os_error(made.error());
    if (free_space) {
      auto free = free_space(dir);
      // This sum saturates: a 10 MiB file needs 10 MiB + 64 MiB free, and a size within the
      // headroom of UINT64_MAX needs UINT64_MAX rather than wrapping to a small number.
      const std::uint64_t needed = entry.size_bytes > UINT64_MAX - kImportHeadroomBytes
                                       ? UINT64_MAX
                                       : entry.size_bytes + kImportHeadroomBytes;
      if (free && *free < needed) return CodedError{code::enospc, kNoSpaceMessage};
    }

    // The random prefix keeps two imports of the same name apart in the one folder.
    entry.path = dir / platform::utf8_path(random_hex(6) + "-" + safe_file_name(entry.name));
    // A failed copy removes its partial file itself.
    if (auto copied = platform::copy_file_new(source, entry.path); !copied) return from_os_error(copied.error());
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace velmora::sandbox
