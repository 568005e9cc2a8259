// A strict URL splitter (scheme, authority, path, query, fragment) for judging
// navigations. The browser hands us normalised URLs; anything unusual is refused
// by the caller rather than guessed at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct Url {
  std::string scheme;  // lower-cased
  bool has_authority = false;
  std::string user;
  std::optional<std::string> password;
  std::string host;  // lower-cased
  std::optional<std::string> port;  // present when written, even if empty
  std::string path;  // everything after the authority up to '?' or '#'
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  // For URLs without an authority (about:, data:, blob:): the text after "scheme:".
  std::string opaque;
};

std::optional<Url> parse_url(std::string_view text);

}  // namespace velmora
