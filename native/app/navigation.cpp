#include "app/navigation.h"

#include "app/browser_config.h"
#include "app/url.h"

namespace velmora {

namespace {

bool no_credentials(const Url& url) { return url.user.empty() && !url.password; }

bool judge(std::string_view text, AppOrigin served, bool inside_blob) {
  if (text == "about:blank") return true;
  auto url = parse_url(text);
  if (!url) return false;
  if (url->scheme == "http" || url->scheme == "https") {
    return served == AppOrigin::local_host && url->has_authority && no_credentials(*url) && url->host == browser::kAppHttpHost && !url->port;
  }
  if (url->scheme == browser::kAppScheme) {
    return served == AppOrigin::own_scheme && url->has_authority && no_credentials(*url) && url->host == browser::kAppSchemeHost && !url->port;
  }
  if (url->scheme == "blob") {
    // One level only: a blob wrapping a blob is refused.
    return !inside_blob && judge(url->opaque, served, true);
  }
  // about: other than about:blank, file:, data:, asset:, ipc:, javascript: and the rest.
  return false;
}

}  // namespace

bool navigation_allowed(std::string_view url, AppOrigin served) { return judge(url, served, false); }

}  // namespace velmora
