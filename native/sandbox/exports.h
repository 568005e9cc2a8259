// export_save: data from the page written where the user chooses in a save dialog.
#pragma once

#include <string>
#include <string_view>

#include "bus/coded_error.h"
#include "platform/dialogs.h"

namespace velmora::sandbox {

inline constexpr const char* kBadBase64Message = "invalid args: the data is not valid base64";

struct ExportResult {
  bool saved = false;
  std::string name;  // the saved file's name; empty when nothing was saved
};

// Decodes the data first (nothing is shown for bad data), then asks for a
// destination with the safe form of `suggested_name` and writes it atomically there.
// The destination is the user's choice and is not confined to the app data.
Result<ExportResult> export_save(platform::Dialogs& dialogs, std::string_view suggested_name,
                                 std::string_view data_base64);

}  // namespace velmora::sandbox
