/*
 * Registers the three commands through which the user moves files in or out. pick_files maps a
 * kind to dialog filters, asks the user, then copies the chosen files under the root.
 * import_dropped copies only paths that the drop registry knows. export_save hands data to the
 * save dialog. All three handlers share one ImportCommandDeps, with any missing dependency filled
 * with a default.
 */
#include "sandbox/imports_commands.h"

#include "platform/files.h"

#include "sandbox/free_space.h"
#include "sandbox/exports.h"

namespace velmora::sandbox {

namespace fs = std::filesystem;

namespace {

platform::FileFilter filter(const char* label, std::initializer_list<const char*> extensions) {
  platform::FileFilter f{label, {}};
  // Each extension becomes a glob, so "pdf" gives "*.pdf".
  for (const char* e : extensions) f.patterns.push_back(std::string("*.") + e);
  return f;
}

const platform::FileFilter kAllFiles{"All files", {"*"}};

Result<json> pick_files(const ImportCommandDeps& deps, const Args& a) {
  // The kind is checked before the root is fetched, so a bad kind is reported even when no root
  // exists. A missing root is reported before any dialog is shown.
  auto request = open_request_for(a.str("kind"), a.boolean("multiple"));
  if (!request) return CodedError{code::ebadarg, kBadKindMessage};
  auto root = deps.root();
  if (!root) return root.error();
  auto chosen = deps.dialogs->open_files(*request);
  // A dialog with nothing chosen yields an empty array, not an error.
  if (chosen.empty()) return json::array();
  // The copies are made beneath the root, whatever a link swapped into it says.
  platform::ConfineTo confined(*root);
  auto picked = import_files(*root, chosen, deps.free_space);
  if (!picked) return picked.error();
  return to_json(*picked);
}

Result<json> import_dropped(const ImportCommandDeps& deps, const Args& a) {
  // Nothing is copied unless every path came from a drop.
  if (deps.drops->empty()) return CodedError{code::eaccess, kNotDroppedMessage};
  std::vector<fs::path> paths;
  // Every entry must be a string that the registry contains. One unknown or non-string entry
  // refuses the whole call before any copy is made. An empty list with a non-empty registry
  // returns an empty array.
  for (const auto& p : a.raw("paths")) {
    if (!p.is_string() || !deps.drops->contains(p.get<std::string>())) {
      return CodedError{code::eaccess, kNotDroppedMessage};
    }
    paths.push_back(platform::utf8_path(p.get<std::string>()));
  }
  auto root = deps.root();
  if (!root) return root.error();
  platform::ConfineTo confined(*root);
  auto picked = import_files(*root, paths, deps.free_space);
  if (!picked) return picked.error();
  return to_json(*picked);
}

Result<json> export_command(const ImportCommandDeps& deps, const Args& a) {
  auto saved = export_save(*deps.dialogs, a.str("suggestedName"), a.str("dataBase64"));
  if (!saved) return saved.error();
  return json{{"saved", saved->saved}, {"name", saved->name}};
}

}  // namespace

std::optional<platform::OpenFilesRequest> open_request_for(std::string_view kind, bool multiple) {
  platform::OpenFilesRequest r;
  r.multiple = multiple;
  if (kind == "document") {
    r.filters = {filter("Documents", {"pdf", "docx", "xlsx", "txt", "md", "markdown", "csv", "json"}), kAllFiles};
  } else if (kind == "photo") {
    r.filters = {filter("Photos", {"jpg", "jpeg", "png", "webp", "gif", "bmp", "heic", "heif"}), kAllFiles};
  } else if (kind == "model") {
    // Model picks have no "All files" fallback, unlike documents and photos.
    r.filters = {filter("Model files", {"gguf"})};
  } else {
    return std::nullopt;
  }
  return r;
}

void register_import_commands(CommandTable& table, ImportCommandDeps deps) {
  if (!deps.dialogs) deps.dialogs = std::make_shared<platform::DialogSlot>();
  if (deps.drops == nullptr) {
    // This is a function-local static, so the pointer stays valid for any table; all tables
    // registered without a registry share it.
    static DropRegistry no_drops;
    deps.drops = &no_drops;
  }
  if (!deps.free_space) deps.free_space = [](const fs::path& folder) { return velmora::free_bytes_at(folder); };
  // The three handlers share this one copy, which lives as long as any of them.
  auto shared = std::make_shared<ImportCommandDeps>(std::move(deps));
  using T = ArgType;
  table.add({"pick_files", {{"kind", T::string}, {"multiple", T::boolean}}, Runs::background,
             [shared](const Args& a) { return pick_files(*shared, a); }});
  table.add({"import_dropped", {{"paths", T::array}}, Runs::background,
             [shared](const Args& a) { return import_dropped(*shared, a); }});
  table.add({"export_save", {{"suggestedName", T::string}, {"dataBase64", T::string}}, Runs::background,
             [shared](const Args& a) { return export_command(*shared, a); }});
}

}  // namespace velmora::sandbox
