/*
 * Confines the text under root first; a path escaping root returns the confinement error and
 * nothing is measured.
 */
#include "app/sys_free_bytes.h"

#include "sandbox/confine_path.h"

namespace velmora {

Result<std::uint64_t> sys_free_bytes(const std::filesystem::path& root, std::string_view text) {
  auto path = sandbox::confine_path(root, text);
  if (!path) return path.error();
  return free_bytes_at(*path);
}

}  // namespace velmora
