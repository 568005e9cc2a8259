/*
 * Handles the engine's output logs. LineSplitter cuts a byte stream into lines, caps the memory
 * held for any single line, and drops a cut line whose unseen tail spoke of the API key.
 * filter_log_line drops lines that mention the key, masks the key's value, and shortens lines to
 * kMaxLineChars code points. LogRing keeps the newest kMaxLogLines lines for display.
 * detect_cpu_variant and cpu_variant_of_library pull the backend variant from the loader's line by
 * reducing a library path to a bare name.
 */
#include "engine/engine_log.h"

#include "sandbox/utf8_text.h"

namespace velmora::engine {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Byte length of the first `n` code points of valid UTF-8 text.
std::size_t prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Counts lead bytes only, so the returned index is where code point n+1 starts. For "aé"
      // with n = 1, it returns 1.
      if (count == n) return i;
      ++count;
    }
  }
  return s.size();
}

bool variant_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

bool mentions_api_key(std::string_view text) {
  const std::string lower = ascii_lower(text);
  // Only ASCII is lowered: "API_KEY" and "Api-Key" match, "apikey" does not.
  return lower.find("api_key") != std::string::npos || lower.find("api-key") != std::string::npos;
}

std::optional<std::string> filter_log_line(std::string_view line, std::string_view api_key) {
  // Such lines are dropped whole, not masked.
  if (mentions_api_key(line)) return std::nullopt;
  std::string out(line);
  if (!api_key.empty()) {
    // Searching resumes right after the inserted "***", so the mask is never searched again.
    for (std::size_t at = out.find(api_key); at != std::string::npos; at = out.find(api_key, at + 3)) {
      out.replace(at, api_key.size(), "***");
    }
  }
  // The cut comes after masking, so a key that straddles the limit is already masked; a line that
  // was empty from the start is dropped just below.
  out.resize(prefix_bytes(out, kMaxLineChars));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> detect_cpu_variant(std::string_view line) {
  constexpr std::string_view marker = "loaded CPU backend from ";
  const auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  // The rest of the line after the marker, trimmed of surrounding whitespace.
  return cpu_variant_of_library(trim(line.substr(at + marker.size())));
}

std::optional<std::string> cpu_variant_of_library(std::string_view rest) {
  // Either separator counts, so Windows and POSIX paths both reduce to the file name.
  const auto slash = rest.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  // At most one suffix is removed.
  for (std::string_view suffix : {".dll", ".so", ".dylib"}) {
    if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  // "libggml-cpu-haswell.so" → "ggml-cpu-haswell" → variant "haswell".
  if (name.substr(0, 3) == "lib") name.remove_prefix(3);
  if (name == "ggml-cpu") return std::string("base");
  constexpr std::string_view prefix = "ggml-cpu-";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view variant = name.substr(prefix.size());
  if (variant.empty()) return std::nullopt;
  for (char c : variant) {
    // A variant is only letters, digits, '-' or '_'; anything else means this is not a backend
    // file.
    if (!variant_char(c)) return std::nullopt;
  }
  return std::string(variant);
}

void LineSplitter::pass_over(std::string_view bytes) {
  if (bytes.empty()) return;
  // seam_ holds the previous call's tail, so "api_" ending one read and "key" starting the next is
  // still seen.
  std::string joined = seam_;
  joined.append(bytes);
  if (mentions_api_key(joined)) cut_mentions_key_ = true;
  // One byte short of the longest marker: enough to complete a mention split here.
  constexpr std::size_t kSeam = 6;
  // Only the last six bytes are kept between calls, so memory stays bounded.
  seam_ = joined.substr(joined.size() > kSeam ? joined.size() - kSeam : 0);
}

void LineSplitter::feed(std::string_view bytes) {
  for (;;) {
    const auto lf = bytes.find('\n');
    if (lf == std::string_view::npos) break;
    // This closes a cut line: its head in pending_ is delivered only if the skipped rest never
    // mentioned the key.
    if (cut_) {
      pass_over(bytes.substr(0, lf));
      if (!cut_mentions_key_) deliver(pending_);
      cut_ = false;
      cut_mentions_key_ = false;
      seam_.clear();
    } else if (pending_.empty()) {
      // Fast path: a whole line inside this chunk is delivered without copying it into pending_.
      deliver(bytes.substr(0, lf));
    } else {
      pending_.append(bytes.substr(0, lf));
      deliver(pending_);
    }
    pending_.clear();
    bytes.remove_prefix(lf + 1);
  }
  // While cut, bytes without a line feed are scanned and thrown away, not stored.
  if (cut_) return pass_over(bytes);
  pending_.append(bytes);
  if (pending_.size() > kMaxPendingBytes) {
    // The head stays; the rest is only read for mentions of the key.
    seam_ = pending_.substr(kHeadBytes - 6, 6);
    pass_over(std::string_view(pending_).substr(kHeadBytes));
    pending_.resize(kHeadBytes);
    cut_ = true;
  }
}

void LineSplitter::finish() {
  // A cut line whose rest named the key is dropped even at the end of the stream.
  if (!pending_.empty() && !(cut_ && cut_mentions_key_)) deliver(pending_);
  pending_.clear();
  cut_ = false;
  cut_mentions_key_ = false;
  seam_.clear();
}

void LineSplitter::deliver(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  sink_(sandbox::utf8_lossy(raw));
}

void LogRing::push(std::string line) {
  // Once 200 lines are held, each push drops the oldest.
  if (lines_.size() >= kMaxLogLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::string LogRing::tail(std::size_t n) const {
  std::string out;
  // n above the count yields every line; n = 0 yields "".
  const std::size_t start = lines_.size() > n ? lines_.size() - n : 0;
  for (std::size_t i = start; i < lines_.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += lines_[i];
  }
  return out;
}

}  // namespace velmora::engine
