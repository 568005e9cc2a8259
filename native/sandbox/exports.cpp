/*
 * Saves base64 data from the page where the user chooses. The data is decoded before any dialog
 * opens, the dialog is seeded with a safe name, and the file is written atomically; the result
 * reports the saved file's name.
 */
#include "sandbox/exports.h"

#include "bus/base64.h"
#include "platform/files.h"
#include "sandbox/fs_commands.h"
#include "sandbox/safe_file_name.h"
#include "sandbox/utf8_text.h"

namespace velmora::sandbox {

Result<ExportResult> export_save(platform::Dialogs& dialogs, std::string_view suggested_name,
                                 std::string_view data_base64) {
  auto data = base64::decode(data_base64);
  if (!data) return CodedError{code::ebadarg, kBadBase64Message};
  const std::string safe = safe_file_name(suggested_name);
  auto chosen = dialogs.save_file({safe});
  // A cancelled dialog, or an empty answer, means saved stays false, and that is not an error.
  if (!chosen || chosen->empty()) return ExportResult{};
  // A folder for an answer: the file goes into it under the suggested name.
  std::filesystem::path target = chosen->has_filename() ? *chosen : *chosen / platform::utf8_path(safe);
  std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
  if (auto written = write_file_atomic(target, bytes); !written) return written.error();
  // The name reported is the one actually written, which may differ from the suggestion.
  return ExportResult{true, utf8_lossy(platform::path_utf8(target.filename()))};
}

}  // namespace velmora::sandbox
