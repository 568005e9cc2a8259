/*
 * Decides which proxied requests the page may send to an engine. Only GET and POST are allowed, to
 * a path built from a narrow character set with no ".." or "//". The path must be one of the
 * listed endpoints or a single segment under "/slots/", optionally followed by a short query of
 * restricted characters. `check_fetch_request` applies these checks in order, together with the
 * body rules.
 */
#include "engine/proxy_rules.h"

#include <array>

#include "net/net_client.h"

namespace velmora::engine {

namespace {

// Exact matches only; "/slots/<name>" is handled separately in `path_listed`.
constexpr std::array<std::string_view, 9> kExactPaths{
    "/health", "/props", "/completion", "/tokenize", "/detokenize", "/apply-template", "/v1/chat/completions",
    "/v1/embeddings", "/slots",
};

// ASCII letters and digits only, regardless of locale.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool path_chars_ok(std::string_view path) {
  for (char c : path) {
    if (!alnum(c) && c != '-' && c != '.' && c != '/' && c != '_') return false;
  }
  return true;
}

// An empty query passes; "id_slot=0&x=1" passes, while "a%20b" fails on '%'.
bool query_ok(std::string_view query) {
  if (query.size() > kMaxQueryBytes) return false;
  for (char c : query) {
    if (!alnum(c) && c != '&' && c != '-' && c != '.' && c != '=' && c != '_') return false;
  }
  return true;
}

bool path_listed(std::string_view path) {
  for (auto allowed : kExactPaths) {
    if (path == allowed) return true;
  }
  constexpr std::string_view slots = "/slots/";
  // "/slots/0" passes; "/slots/" fails the size test and "/slots/0/save" fails on the second
  // slash.
  if (path.size() > slots.size() && path.substr(0, slots.size()) == slots) {
    return path.substr(slots.size()).find('/') == std::string_view::npos;
  }
  return false;
}

}  // namespace

bool method_allowed(std::string_view method) { return method == "GET" || method == "POST"; }

bool target_allowed(std::string_view target) {
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  // With no '?', `q` is npos and the path is the whole target.
  if (path.empty() || path.front() != '/' || !path_chars_ok(path)) return false;
  // This also rejects names that merely contain "..", such as "/a..b".
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos) return false;
  if (!path_listed(path)) return false;
  // "/health?" leaves an empty query, which is accepted.
  return q == std::string_view::npos || query_ok(target.substr(q + 1));
}

Status check_fetch_request(std::string_view request_id, std::string_view method, std::string_view target,
                           const std::optional<std::string>& body_json) {
  if (!net::valid_request_id(request_id)) return CodedError{code::invalid_request, "requestId is empty or too long"};
  if (!method_allowed(method)) return CodedError{code::eaccess, "method not allowed"};
  if (!target_allowed(target)) return CodedError{code::eaccess, "path not allowed"};
  if (body_json) {
    // A body is allowed only with POST, and its size in bytes may not exceed `kMaxProxyBodyBytes`.
    if (method != "POST") return CodedError{code::invalid_request, "only a POST has a body"};
    if (body_json->size() > kMaxProxyBodyBytes) return CodedError{code::invalid_request, "the request body is too large"};
  }
  return {};
}

}  // namespace velmora::engine
