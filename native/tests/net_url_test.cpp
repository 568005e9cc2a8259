// The downloader's URL, redirect and request-id rules (no network).
#include <gtest/gtest.h>

#include "net/fetch_url.h"
#include "net/net_client.h"

namespace velmora::net {
namespace {

const UrlPolicy kPolicy{"models.example.test"};

std::string judge(std::string_view url) {
  auto r = validate_fetch_url(url, kPolicy);
  if (!r) return r.error().wire();
  return r->host + " " + std::to_string(r->port) + " " + r->target;
}

TEST(NetUrl, ValidationTable) {
  const std::string long_path(2048 - std::string("https://models.example.test/").size(), 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"https://models.example.test/v1/a.gguf", "models.example.test 443 /v1/a.gguf"},
      {"HTTPS://Models.EXAMPLE.test/V1/A", "models.example.test 443 /V1/A"},
      {"https://models.example.test:443/x", "models.example.test 443 /x"},
      {"https://models.example.test", "models.example.test 443 /"},
      {"https://models.example.test?x=1&y", "models.example.test 443 /?x=1&y"},
      {"https://models.example.test/a?b=1#frag", "models.example.test 443 /a?b=1"},
      {"https://models.example.test#/evil.example/", "models.example.test 443 /"},
      {"https://models.example.test/" + long_path, "models.example.test 443 /" + long_path},
      {"https://models.example.test/" + long_path + "b", "invalid_request: the URL is not valid"},
      {"https://models.example.test/a b", "invalid_request: the URL is not valid"},
      {"https://models.example.test/a\tb", "invalid_request: the URL is not valid"},
      {"https://models.example.test/\x7f", "invalid_request: the URL is not valid"},
      {"https://models.example.test/caf\xc3\xa9", "invalid_request: the URL is not valid"},
      {"", "eaccess: only https is allowed"},
      {"http://models.example.test/a", "eaccess: only https is allowed"},
      {"ftp://models.example.test/a", "eaccess: only https is allowed"},
      {"//models.example.test/a", "eaccess: only https is allowed"},
      {"https:/models.example.test/a", "eaccess: only https is allowed"},
      {"https://", "eaccess: host not allowed"},
      {"https:///a", "eaccess: host not allowed"},
      {"https://models.example.test./a", "eaccess: host not allowed"},
      {"https://.models.example.test/a", "eaccess: host not allowed"},
      {"https://user@models.example.test/a", "eaccess: host not allowed"},
      {"https://models.example.test:443@evil.example/a", "eaccess: host not allowed"},
      {"https://[::1]/a", "eaccess: host not allowed"},
      {"https://127.0.0.1/a", "eaccess: host not allowed"},
      {"https://evil.example/a", "eaccess: host not allowed"},
      {"https://models.example.test.evil.example/a", "eaccess: host not allowed"},
      {"https://xmodels.example.test/a", "eaccess: host not allowed"},
      {"https://models_example.test/a", "eaccess: host not allowed"},
      {"https://:443/a", "eaccess: host not allowed"},
      {"https://models.example.test:8443/a", "eaccess: port not allowed"},
      {"https://models.example.test:80/a", "eaccess: port not allowed"},
      {"https://models.example.test:/a", "eaccess: port not allowed"},
      {"https://models.example.test:4a3/a", "eaccess: port not allowed"},
      {"https://models.example.test:65536/a", "eaccess: port not allowed"},
      {"https://models.example.test:99999999999/a", "eaccess: port not allowed"},
      {"https://models.example.test:0443/a", "models.example.test 443 /a"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(judge(url), expected) << url;
}

TEST(NetUrl, APublisherOnAnotherPortAllowsThatPortOnly) {
  const UrlPolicy loopback{"localhost", 8443};
  const std::pair<std::string, std::string> cases[] = {
      {"https://localhost:8443/v1/manifest.json", "localhost 8443 /v1/manifest.json"},
      {"https://LOCALHOST:08443/x", "localhost 8443 /x"},
      {"https://localhost/v1/manifest.json", "eaccess: port not allowed"},
      {"https://localhost:443/x", "eaccess: port not allowed"},
      {"https://localhost:8444/x", "eaccess: port not allowed"},
      {"https://127.0.0.1:8443/x", "eaccess: host not allowed"},
  };
  for (const auto& [url, expected] : cases) {
    auto r = validate_fetch_url(url, loopback);
    const std::string got = r ? r->host + " " + std::to_string(r->port) + " " + r->target : r.error().wire();
    EXPECT_EQ(got, expected) << url;
  }
  // A redirect to a path of the same host keeps the port in its Host header.
  auto here = validate_fetch_url("https://localhost:8443/a", loopback);
  ASSERT_TRUE(here);
  EXPECT_EQ(redirect_url(*here, "/b"), "https://localhost:8443/b");
}

TEST(NetUrl, HostHeaderAndRedirectTargets) {
  auto here = validate_fetch_url("https://models.example.test/v1/a?x", kPolicy);
  ASSERT_TRUE(here);
  EXPECT_EQ(host_header(*here), "models.example.test");
  FetchUrl odd = *here;
  odd.port = 8443;
  EXPECT_EQ(host_header(odd), "models.example.test:8443");

  EXPECT_EQ(redirect_url(*here, "/v1/b"), "https://models.example.test/v1/b");
  EXPECT_EQ(redirect_url(*here, "//other.example/x"), "https://other.example/x");
  EXPECT_EQ(redirect_url(*here, "https://cdn.example/x"), "https://cdn.example/x");
  // Relative references are not resolved; they fail validation.
  EXPECT_EQ(redirect_url(*here, "b"), "b");
  EXPECT_EQ(validate_fetch_url(redirect_url(*here, "b"), kPolicy).error().wire(), "eaccess: only https is allowed");
}

TEST(NetUrl, RequestIds) {
  EXPECT_TRUE(valid_request_id("a"));
  EXPECT_TRUE(valid_request_id(std::string(128, 'x')));
  EXPECT_TRUE(valid_request_id("6f1c2b9e-4a7d-4c31-9d2e-8a0b1c2d3e4f"));
  EXPECT_TRUE(valid_request_id("caf\xc3\xa9 \xe2\x82\xac"));
  EXPECT_FALSE(valid_request_id(""));
  EXPECT_FALSE(valid_request_id(std::string(129, 'x')));
  EXPECT_FALSE(valid_request_id("a\tb"));
  EXPECT_FALSE(valid_request_id("a\nb"));
  EXPECT_FALSE(valid_request_id("a\x7f"));
  EXPECT_FALSE(valid_request_id("a\xc2\x85"));  // U+0085
  EXPECT_FALSE(valid_request_id("a\xc2\x9f"));  // U+009F
  EXPECT_TRUE(valid_request_id("a\xc2\xa0"));   // U+00A0 is not a control
}

}  // namespace
}  // namespace velmora::net
