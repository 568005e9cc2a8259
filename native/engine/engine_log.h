// The engine's log as the host keeps and relays it: lines split from the output
// pipes, lines about the API key dropped, the key itself masked, long lines cut,
// and the CPU backend variant picked out of the loader's line.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::engine {

inline constexpr std::size_t kMaxLineChars = 2000;
inline constexpr std::size_t kMaxLogLines = 200;
inline constexpr std::size_t kTailLines = 40;

// The line as stored and shown, or nothing when it must not be kept.
std::optional<std::string> filter_log_line(std::string_view line, std::string_view api_key);

// Whether text speaks of the API key ("api_key" or "api-key", any case): such lines are dropped.
bool mentions_api_key(std::string_view text);

// The CPU variant named by a "loaded CPU backend from <file>" line, if this is one.
std::optional<std::string> detect_cpu_variant(std::string_view line);
// The variant a CPU backend library's path names ("…/libggml-cpu-haswell.so" →
// "haswell", "ggml-cpu.dll" → "base"); nullopt for any other file.
std::optional<std::string> cpu_variant_of_library(std::string_view path);

// Splits a byte stream at line feeds. Each line is decoded as UTF-8 (invalid
// sequences replaced) without its trailing CRs and LFs.
class LineSplitter {
 public:
  using Sink = std::function<void(std::string)>;
  explicit LineSplitter(Sink sink) : sink_(std::move(sink)) {}
  void feed(std::string_view bytes);
  // The end of the stream: a last line without a line feed still counts.
  void finish();

 private:
  void deliver(std::string_view raw);
  // Reads past the cut rest of a long line, noting whether it speaks of the API key.
  void pass_over(std::string_view bytes);
  Sink sink_;
  std::string pending_;
  // A line longer than this keeps only its head, which holds far more than the
  // characters a log line keeps, so a key that starts inside them is whole in it
  // and is masked before the cut; memory stays bounded.
  static constexpr std::size_t kMaxPendingBytes = 1 << 20;
  static constexpr std::size_t kHeadBytes = 64 * 1024;
  bool cut_ = false;
  // The cut rest mentioned the key: the whole line is dropped, as a short one would be.
  bool cut_mentions_key_ = false;
  // The last bytes read past, so a mention split between reads is still seen.
  std::string seam_;
};

// The newest kMaxLogLines lines.
class LogRing {
 public:
  void push(std::string line);
  std::vector<std::string> lines() const { return {lines_.begin(), lines_.end()}; }
  // The last `n` lines joined with " | ".
  std::string tail(std::size_t n) const;
  bool empty() const { return lines_.empty(); }

 private:
  std::deque<std::string> lines_;
};

}  // namespace velmora::engine
