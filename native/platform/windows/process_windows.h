// The pieces of spawn_process on Windows that are worth testing on their own:
// the command line, the environment block and the host's job object.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace velmora::platform::win {

// One argument written so that the usual parser (CommandLineToArgvW, the C
// runtime's) gives it back unchanged: quoted when empty or holding blanks or
// quotes, with the backslashes before a quote or the closing quote doubled.
std::wstring quote_argument(std::wstring_view arg);

// The program in quotes, then each argument quoted as above, one space apart.
// nullopt when something cannot be passed: a NUL anywhere, a quote in the program.
std::optional<std::wstring> command_line(std::string_view program, const std::vector<std::string>& args);

// NAME=value entries sorted by name without regard to case, as Windows keeps
// them, each ended by a NUL and the block by one more. A name given twice keeps
// its last value. nullopt for a name that is empty or holds '=' after its first
// character, or a NUL in a name or value.
std::optional<std::wstring> environment_block(const EnvList& env);

// Puts the process in the host's kill-on-close job. On failure a warning line
// is written to `warn_to` (the child's standard error, so it reaches the log
// like the child's own lines) and false is returned.
bool attach_to_job(HANDLE process, HANDLE warn_to);

// The host's job, made on first use; nullptr if it could not be made.
HANDLE host_job();

}  // namespace velmora::platform::win
