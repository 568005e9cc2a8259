// File names for copies and exports: safe to create on Windows as well as here.
#pragma once

#include <string>
#include <string_view>

namespace velmora::sandbox {

// The last component of `text`, with control characters and "*/:<>?| replaced by
// "_", no trailing spaces or dots, at most 120 bytes (the extension kept when it
// is short), and "file-" in front of a reserved device name or an empty name.
std::string safe_file_name(std::string_view text);

// The type of a file by its name's extension, compared in lower case;
// "application/octet-stream" for anything not in the table.
std::string_view mime_type_for_name(std::string_view name);

}  // namespace velmora::sandbox
