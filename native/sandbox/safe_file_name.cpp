/*
 * Builds file names for copies and exports, and guesses a MIME type from a name's extension.
 * safe_file_name keeps the last path component, replaces forbidden bytes, and trims trailing
 * spaces and dots. It then shortens over-long names by whole UTF-8 characters, keeping a short
 * extension, and prefixes names that are empty or reserved as devices.
 */
#include "sandbox/safe_file_name.h"

#include <array>
#include <utility>

namespace velmora::sandbox {

namespace {

constexpr std::size_t kMaxNameBytes = 120;
constexpr std::size_t kMaxExtensionBytes = 12;
constexpr std::size_t kStemChars = 100;

void trim_trailing_spaces_and_dots(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
}

// UTF-8 continuation bytes have the form 10xxxxxx; counting only the other bytes counts
// characters.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte length of the first `n` characters of UTF-8 text.
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  // The index of the first byte of character n+1 is returned: for "héllo" with n = 2 this is 3,
  // the bytes of "hé".
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (continuation(s[i])) continue;
    if (seen == n) return i;
    ++seen;
  }
  return s.size();
}

// Drops the last character (all its bytes).
void pop_char(std::string& s) {
  while (!s.empty() && continuation(s.back())) s.pop_back();
  if (!s.empty()) s.pop_back();
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool reserved_device(std::string_view name) {
  std::string head(name.substr(0, name.find('.')));
  for (char& c : head) c = ascii_upper(c);
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  // "COM1" and "lpt9.txt" match, but "COM10" does not, since its head has five characters.
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '0' && head[3] <= '9';
}

}  // namespace

std::string safe_file_name(std::string_view text) {
  std::size_t slash = text.find_last_of("/\\");
  // Both separators are split on, so a backslash never reaches the check below.
  if (slash != std::string_view::npos) text = text.substr(slash + 1);

  std::string name;
  name.reserve(text.size());
  for (char c : text) {
    // Bytes 0x80 and above pass unchanged, so UTF-8 letters survive.
    bool bad = static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' ||
               c == '>' || c == '?' || c == '|';
    name += bad ? '_' : c;
  }
  trim_trailing_spaces_and_dots(name);

  if (name.size() > kMaxNameBytes) {
    std::size_t dot = name.rfind('.');
    std::string ext;
    // The length counts the dot, so the extension is kept only if the dot plus at most 11 bytes
    // follow.
    if (dot != std::string::npos && name.size() - dot <= kMaxExtensionBytes) ext = name.substr(dot);
    std::string stem = name.substr(0, prefix_bytes(name, kStemChars));
    while (!stem.empty() && stem.size() + ext.size() > kMaxNameBytes) pop_char(stem);
    name = stem + ext;
    // Cutting can leave spaces or a dot at the end of the stem when no extension follows, so the
    // trim runs again.
    trim_trailing_spaces_and_dots(name);
  }

  if (name.empty() || reserved_device(name)) name = "file-" + name;
  return name;
}

std::string_view mime_type_for_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {"pdf", "application/pdf"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"md", "text/markdown"},
      {"markdown", "text/markdown"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"json", "application/json"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"webp", "image/webp"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
  }};
  constexpr std::string_view kDefault = "application/octet-stream";
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kDefault;
  // The last dot decides, so "a.tar.gz" looks up "gz" and gets the default. A trailing dot gives
  // an empty extension, which gets the default too.
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return kDefault;
}

}  // namespace velmora::sandbox
