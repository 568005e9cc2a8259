/*
 * Checks a download URL against a UrlPolicy and splits it into a lower-case host, a port and a
 * request target. It also derives the Host header and redirect targets from a checked URL.
 * validate_fetch_url refuses at the first rule that fails, in this order: length and byte range,
 * scheme, authority shape, host, then port. redirect_url only completes a Location value; its
 * result still has to pass validate_fetch_url.
 */
#include "net/fetch_url.h"

#include <optional>

namespace velmora::net {

namespace {

// Only s is lower-cased, so the prefix must already be lower-case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

CodedError host_refused() { return {code::eaccess, "host not allowed"}; }
CodedError port_refused() { return {code::eaccess, "port not allowed"}; }

}  // namespace

Result<FetchUrl> validate_fetch_url(std::string_view url, const UrlPolicy& policy) {
  if (url.size() > kMaxUrlBytes) return CodedError{code::invalid_request, "the URL is not valid"};
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    // Space, control bytes, DEL and every non-ASCII byte make the URL invalid.
    if (b < '!' || b >= 0x7F) return CodedError{code::invalid_request, "the URL is not valid"};
  }
  if (!starts_with_ci(url, "https://")) return CodedError{code::eaccess, "only https is allowed"};
  FetchUrl out;
  std::string_view rest = url.substr(8);
  rest = rest.substr(0, rest.find('#'));

  const auto auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  const std::string_view after = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  // '@' (user info) and '[' (an IPv6 literal) are refused outright.
  if (authority.empty() || authority.find_first_of("@[") != std::string_view::npos) return host_refused();

  std::string_view host_part = authority;
  std::optional<std::string_view> port_part;
  // The split is at the last colon; any earlier colon stays in the host and fails host_char.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host_part = authority.substr(0, colon);
    port_part = authority.substr(colon + 1);
  }
  std::string host(host_part);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  bool host_ok = !host.empty() && host.front() != '.' && host.back() != '.';
  for (char c : host) host_ok = host_ok && host_char(c);
  if (!host_ok || host != policy.allowed_host) return host_refused();

  if (port_part) {
    // Five digits at most keeps the value far from overflow before the 65535 check. An empty port,
    // as in h:, is refused, and so is 99999.
    if (port_part->empty() || port_part->size() > 5) return port_refused();
    unsigned value = 0;
    for (char c : *port_part) {
      if (c < '0' || c > '9') return port_refused();
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return port_refused();
    out.port = static_cast<std::uint16_t>(value);
  }
  // With no port in the URL, the default 443 is what gets compared.
  if (out.port != policy.allowed_port) return port_refused();

  out.host = std::move(host);
  if (after.empty()) out.target = "/";
  else if (after.front() == '?') out.target = "/" + std::string(after);
  else out.target = std::string(after);
  return out;
}

std::string host_header(const FetchUrl& url) {
  if (url.port == 443) return url.host;
  return url.host + ":" + std::to_string(url.port);
}

std::string redirect_url(const FetchUrl& current, std::string_view location) {
  if (location.starts_with("//")) return "https:" + std::string(location);
  if (location.starts_with("/")) return "https://" + host_header(current) + std::string(location);
  return std::string(location);
}

}  // namespace velmora::net
