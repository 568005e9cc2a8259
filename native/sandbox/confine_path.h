// Confinement of a path text from the page to the app data root.
//
// The text rules (steps 1 to 6) are pure and work for both path styles, so the
// Windows drive, UNC and reserved-name rules hold and are tested on every OS.
// The on-disk step then resolves links, so a link inside the root that points
// elsewhere cannot carry a command outside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bus/coded_error.h"
#include "sandbox/path_style.h"

namespace velmora::sandbox {

inline constexpr const char* kOutsideMessage = "path outside the app data";

// The single refusal every confinement failure reports.
CodedError outside_error();

// True when `name` may be one component of a path under the root: 1 to 255
// UTF-8 bytes, no trailing space or dot, no control or `"*:<>?|` character, and
// not a reserved device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, with any extension).
bool valid_name(std::string_view name);

// Steps 1 to 5 on text: the names under `root` (root as the host holds it, in
// `style`) that `text` denotes, in order. Empty: the root itself.
Result<std::vector<std::string>> confine_names(std::string_view root, std::string_view text, PathStyle style);

// Step 6 on text: the root followed by `names`, joined by the style's separator.
std::string join_under(std::string_view root, const std::vector<std::string>& names, PathStyle style);

// Steps 1 to 6 on text: the candidate path text.
Result<std::string> confine_text(std::string_view root, std::string_view text, PathStyle style);

// The resolved form of a path that may not exist yet: its deepest existing
// ancestor (a link counts as existing, dangling or not) resolved fully, with the
// components below it added back unchanged. Fails when that ancestor cannot be
// resolved (a dangling link, a loop).
Result<std::filesystem::path> resolve_deepest(const std::filesystem::path& p);

struct ConfinedPath {
  std::filesystem::path path;  // the root followed by the names, as built from the text
  bool is_root = false;        // the path resolves to the root itself
};

// The whole check for a path of this host: text rules in the native style, then
// the resolved path must lie within the resolved root.
Result<ConfinedPath> confine(const std::filesystem::path& root, std::string_view text);

// Same, returning only the path.
Result<std::filesystem::path> confine_path(const std::filesystem::path& root, std::string_view text);

}  // namespace velmora::sandbox
