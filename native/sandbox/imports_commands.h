// pick_files, import_dropped and export_save: the user's own ways in and out of
// the app data.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "bus/command_table.h"
#include "platform/dialogs.h"
#include "sandbox/drops.h"
#include "sandbox/fs_commands.h"
#include "sandbox/imports.h"

namespace velmora::sandbox {

inline constexpr const char* kBadKindMessage = "invalid args: kind must be 'document', 'photo' or 'model'";
inline constexpr const char* kNotDroppedMessage = "not a path from a drop event of this session";

// The open dialog for a kind of file ("document", "photo", "model"); nullopt for any other.
std::optional<platform::OpenFilesRequest> open_request_for(std::string_view kind, bool multiple);

struct ImportCommandDeps {
  RootProvider root;
  std::shared_ptr<platform::Dialogs> dialogs;
  DropRegistry* drops = nullptr;  // lives as long as the table
  FreeSpaceFn free_space;         // empty: the volume's real free space
};

// All three run in the background: dialogs wait for the user, copies take time.
void register_import_commands(CommandTable& table, ImportCommandDeps deps);

}  // namespace velmora::sandbox
