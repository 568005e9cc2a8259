// Our JSON reader and writer against the library's on arbitrary bytes: the same
// acceptance, the same values, the same text back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json ours;
  bool ok = velmora::platform::parse_json(text, ours);
  // The library stops reading at a NUL byte and ignores what follows; we refuse
  // such text, so compare only where no NUL appears.
  if (text.find('\0') != std::string::npos) {
    if (ok && !text.empty()) {
      nlohmann::json back;
      if (!velmora::platform::parse_json(velmora::platform::dump_json(ours), back) || back != ours) std::abort();
    }
    return 0;
  }
  nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
  if (theirs.is_discarded()) {
    if (ok) std::abort();
    return 0;
  }
  // Only nesting beyond our limit may be refused where the library accepts.
  if (!ok) {
    if (text.find('[') == std::string::npos && text.find('{') == std::string::npos) std::abort();
    return 0;
  }
  if (ours != theirs || ours.dump() != theirs.dump()) std::abort();
  if (velmora::platform::dump_json(ours) != theirs.dump()) std::abort();
  return 0;
}
