// The downloader's URL rules: https only, one allow-listed host and port, and
// the request target the server is asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bus/coded_error.h"

namespace velmora::net {

inline constexpr std::size_t kMaxUrlBytes = 2048;

struct FetchUrl {
  std::string host;    // lower-case
  std::uint16_t port = 443;
  std::string target;  // path and query, no fragment; at least "/"
};

// Plain http is never accepted: the downloader has no switch for it.
struct UrlPolicy {
  std::string allowed_host;  // exact, lower-case
  std::uint16_t allowed_port = 443;
};

// Refusals: invalid_request "the URL is not valid"; eaccess "only https is
// allowed", "host not allowed", "port not allowed".
Result<FetchUrl> validate_fetch_url(std::string_view url, const UrlPolicy& policy);

// The Host header's value: the host, plus ":port" when it is not 443.
std::string host_header(const FetchUrl& url);

// Where a redirect's Location points, before validation: "//x" and "/x" are
// completed from the current URL, anything else is taken as it is.
std::string redirect_url(const FetchUrl& current, std::string_view location);

}  // namespace velmora::net
