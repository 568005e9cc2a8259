#include "app/url.h"

#include <algorithm>
#include <cctype>

namespace velmora {

namespace {

bool is_scheme_char(char c) {
  // The cast avoids passing a negative char to the ctype functions.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  // Control characters and spaces never appear in a normalised URL.
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  auto colon = text.find(':');
  // A leading colon means an empty scheme.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(text[i])) return std::nullopt;
  }
  Url url;
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // Set for every URL: with an authority it still holds the full text after the colon.
  url.opaque = std::string(rest);

  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    url.has_authority = true;
    rest.remove_prefix(2);
    // A backslash also ends the authority. If one directly follows it, the URL is refused.
    auto end = rest.find_first_of("/?#\\");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (rest.starts_with('\\')) return std::nullopt;

    // The last '@' splits off the userinfo, so "a@b@host" gives user "a@b". The password starts
    // after the first ':' of the userinfo.
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto pc = userinfo.find(':');
      url.user = std::string(userinfo.substr(0, pc));
      if (pc != std::string_view::npos) url.password = std::string(userinfo.substr(pc + 1));
    }
    std::string_view host = authority;
    if (host.starts_with('[')) {
      auto close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view after = host.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        url.port = std::string(after.substr(1));
      }
      // An IPv6 literal keeps its brackets in `host`.
      host = host.substr(0, close + 1);
    } else {
      auto pc = host.find(':');
      if (pc != std::string_view::npos) {
        url.port = std::string(host.substr(pc + 1));
        host = host.substr(0, pc);
      }
    }
    // An empty port ("host:") passes this check and stays present.
    if (url.port) {
      for (char c : *url.port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      }
    }
    url.host = lower(host);
  }

  // The fragment is cut first, so a '?' after '#' belongs to the fragment. "about:blank#x" gives
  // path "blank" and fragment "x".
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  url.path = std::string(rest);
  return url;
}

}  // namespace velmora
