// The extra llama-server flags a caller may add, checked against a fixed table
// and re-written in a normal form. Nothing outside the table reaches the command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bus/coded_error.h"

namespace velmora::engine {

struct FlagContext {
  bool embed = false;
  bool has_projector = false;
};

// The normalised flag list, or the first refusal.
Result<std::vector<std::string>> normalise_extra_flags(const std::vector<std::string>& extra, FlagContext context);

// An unknown item as it may appear in a message: control characters removed,
// then at most 40 characters.
std::string flag_for_message(std::string_view item);

}  // namespace velmora::engine
