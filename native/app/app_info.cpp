/*
 * Builds the app_info record: fixed build facts (version, platform, architecture, key store label)
 * plus, when the engine folder holds a readable build file, a one-line engine description parsed
 * from the file's first lines. default_engine_dir gives the folder beside the executable. app_info
 * reads at most 64 KiB of the file and hands the text to engine_description, which does no file
 * access itself.
 */
#include "app/app_info.h"

#include <vector>

#include "app/sys_info.h"
#include "platform/credentials.h"
#include "platform/files.h"
#include "platform/system.h"

namespace velmora {

namespace {

// The cap counts characters, not bytes; it is applied through first_chars.
constexpr std::size_t kBuildLineChars = 160;

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The first `n` characters of UTF-8 text, never cutting one in half.
std::string_view first_chars(std::string_view s, std::size_t n) {
  // Only lead bytes are counted, so a multi-byte character counts once: for n = 2 and "hé!" the
  // loop reaches '!' with seen == 2 and returns "hé", cutting just before the third lead byte.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (seen == n) return s.substr(0, i);
    ++seen;
  }
  return s;
}

const char* build_platform() {
#ifdef _WIN32
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

}  // namespace

std::optional<std::string> engine_description(std::string_view text) {
  std::vector<std::string_view> lines;
  // Only four lines are split off, the build line and the three that may say "Build: own"; the
  // rest of the text is never scanned.
  while (!text.empty() && lines.size() < 4) {
    std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  if (lines.empty()) return std::nullopt;
  std::string_view build = trim(lines[0]);
  // A blank first line names no build; " (official release zip)" alone would mislead.
  if (build.empty()) return std::nullopt;
  bool own = false;
  // The whole line must match after trimming: "  Build: own\r" counts, "Build: own, patched" does
  // not.
  for (std::size_t i = 1; i < lines.size(); ++i) own = own || trim(lines[i]) == "Build: own";
  return std::string(first_chars(build, kBuildLineChars)) + (own ? " (own build)" : " (official release zip)");
}

std::filesystem::path default_engine_dir() {
  std::string exe_dir = platform::executable_dir();
  if (exe_dir.empty()) return {};
  return platform::utf8_path(exe_dir) / "engine";
}

nlohmann::json app_info(const std::filesystem::path& engine_dir) {
  nlohmann::json out = {{"version", VELMORA_VERSION},
                        {"platform", build_platform()},
                        {"arch", build_arch()},
                        {"keyStore", platform::credential_store_label()}};
  if (engine_dir.empty()) return out;
  auto file = platform::File::open(engine_dir / kEngineBuildFile, platform::File::Mode::read);
  if (!file) return out;
  // A build file is a few lines; a huge one is not ours to load whole.
  auto bytes = file->read_at(0, 64 * 1024);
  if (!bytes) return out;
  auto engine = engine_description(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (engine) out["engine"] = *engine;
  return out;
}

}  // namespace velmora
