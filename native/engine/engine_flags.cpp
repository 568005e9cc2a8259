/*
 * Checks the extra flags a caller passes against kRules and rewrites them in a normal form.
 * normalise_extra_flags walks the list left to right. find_rule matches an item to a rule
 * spelling, allowed gates that rule by the FlagContext (embed mode, projector present), and number
 * or choice rules take the next item as their value. Numbers are printed again through to_string,
 * so "+08" leaves as "8". The first bad item ends the walk with an error, and flag_for_message
 * makes a refused item fit for that message.
 */
#include "engine/engine_flags.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "platform/utf8.h"
#include "sandbox/utf8_text.h"

namespace velmora::engine {

namespace {

// toggle takes no value; number and choice consume the item after the flag.
enum class Kind { toggle, number, choice };
enum class When { always, chat_with_projector, embed };

struct FlagRule {
  // An empty second spelling means the rule has only one; find_rule skips empty spellings so they
  // never match.
  std::array<std::string_view, 2> spellings;
  Kind kind;
  // Inclusive bounds, used only by number rules.
  std::int64_t min = 0;
  std::int64_t max = 0;
  // Up to five accepted values; empty slots are ignored when matching.
  std::array<std::string_view, 5> choices{};
  When when = When::always;
};

// Tried in this order.
constexpr std::array<FlagRule, 5> kRules{{
    {{"--no-repack", "-nr"}, Kind::toggle},
    {{"-np", "--parallel"}, Kind::number, 1, 16},
    {{"-cram", "--cache-ram"}, Kind::number, 0, 65536},
    {{"--image-max-tokens", ""}, Kind::number, 1, 16384, {}, When::chat_with_projector},
    {{"--pooling", ""}, Kind::choice, 0, 0, {"none", "mean", "cls", "last", "rank"}, When::embed},
}};

// Linear search over both spellings of each rule; the first match wins.
const FlagRule* find_rule(std::string_view item) {
  for (const auto& rule : kRules) {
    for (auto spelling : rule.spellings) {
      if (!spelling.empty() && spelling == item) return &rule;
    }
  }
  return nullptr;
}

bool allowed(const FlagRule& rule, FlagContext context) {
  switch (rule.when) {
    case When::always: return true;
    // --image-max-tokens is allowed only in chat mode with a projector; embed mode refuses it even
    // with one.
    case When::chat_with_projector: return !context.embed && context.has_projector;
    case When::embed: return context.embed;
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

// A decimal integer with an optional sign that fits in 64 signed bits.
std::optional<std::int64_t> parse_number(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // "-5" gives negative true and digits "5"; a lone "+" leaves digits empty and is refused below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with the sign so that the most negative value still fits.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto* end = signed_text.data() + signed_text.size();
  // from_chars fails on overflow: "9223372036854775808" is refused, while "-9223372036854775808"
  // parses.
  auto [ptr, ec] = std::from_chars(signed_text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// C0 controls, DEL and the C1 range 0x80–0x9F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Decodes one code point from valid UTF-8 (the text was made valid first).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone fixes the length: below 0x80 is 1 byte, below 0xE0 is 2, below 0xF0 is 3,
  // otherwise 4.
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // The bound check stops at the string's end even if a sequence is shorter than its lead byte
  // says.
  for (int k = 1; k < len && i + static_cast<std::size_t>(k) < s.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return c;
}

}  // namespace

std::string flag_for_message(std::string_view item) {
  const std::string text = sandbox::utf8_lossy(item);
  std::string out;
  std::size_t kept = 0;
  // The limit counts code points kept, not bytes, and skipped controls do not count. So 40
  // four-byte characters give 160 bytes.
  for (std::size_t i = 0; i < text.size() && kept < 40;) {
    const char32_t c = next_code_point(text, i);
    // next_code_point already advanced i, so skipping here cannot loop forever.
    if (is_control(c)) continue;
    platform::append_utf8(out, c);
    ++kept;
  }
  return out;
}

Result<std::vector<std::string>> normalise_extra_flags(const std::vector<std::string>& extra, FlagContext context) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const std::string& flag = extra[i];
    const FlagRule* rule = find_rule(flag);
    if (rule == nullptr || !allowed(*rule, context)) {
      // Unknown and disallowed flags get the same error; the item is sanitised because it may be
      // anything.
      return CodedError{code::eaccess, "flag not allowed: " + flag_for_message(flag)};
    }
    switch (rule->kind) {
      case Kind::toggle:
        out.push_back(flag);
        break;
      case Kind::number: {
        // Here flag equals a table spelling, so it goes into the message as it stands.
        if (i + 1 >= extra.size()) return CodedError{code::invalid_request, flag + " needs a number"};
        // The pre-increment consumes the value, so the loop never treats it as a flag.
        auto value = parse_number(extra[++i]);
        if (!value) return CodedError{code::invalid_request, flag + " needs a number"};
        if (*value < rule->min || *value > rule->max) {
          return CodedError{code::invalid_request, flag + " must be between " + std::to_string(rule->min) + " and " +
                                                       std::to_string(rule->max)};
        }
        out.push_back(flag);
        // The normalised text: "+08" becomes "8" and "-0" becomes "0".
        out.push_back(std::to_string(*value));
        break;
      }
      case Kind::choice: {
        if (i + 1 >= extra.size()) return CodedError{code::invalid_request, flag + " needs a value"};
        const std::string& value = extra[++i];
        bool known = false;
        // Exact, case-sensitive match: "mean" is accepted, "Mean" is refused.
        for (auto choice : rule->choices) known = known || (!choice.empty() && choice == value);
        if (!known) return CodedError{code::invalid_request, flag + ": unknown value"};
        out.push_back(flag);
        out.push_back(value);
        break;
      }
    }
  }
  return out;
}

}  // namespace velmora::engine
