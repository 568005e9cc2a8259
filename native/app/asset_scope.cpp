/*
 * Maps an asset request to a real file under one of the asset folders, judging the resolved path
 * rather than the requested text.
 */
#include "app/asset_scope.h"

#include "app/browser_config.h"
#include "platform/files.h"
#include "sandbox/confine_path.h"

namespace velmora {

std::optional<std::filesystem::path> resolve_asset_path(const std::filesystem::path& root,
                                                        std::string_view path_text) {
  auto confined = sandbox::confine_path(root, path_text);
  if (!confined) return std::nullopt;
  // Judge the real file: a link under attachments must not lead into models.
  auto real = platform::resolve_existing(*confined);
  auto real_root = platform::resolve_existing(root);
  if (!real || !real_root) return std::nullopt;
  auto rel = real->lexically_relative(*real_root);
  if (rel.empty() || rel.begin() == rel.end()) return std::nullopt;
  auto first = rel.begin()->string();
  // A folder and something inside it are both needed. With root /data, /data/attachments/a.png
  // gives rel "attachments/a.png" and goes on to the folder check. /data/attachments itself is
  // refused here, and /data/models/x fails the folder match.
  if (std::distance(rel.begin(), rel.end()) < 2) return std::nullopt;
  for (auto folder : browser::kAssetFolders) {
    if (first == folder) {
      auto meta = platform::metadata(*real);
      if (meta && meta->type == platform::EntryType::file) return *real;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace velmora
