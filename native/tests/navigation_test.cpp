/*
 * Tests the navigation rules for both ways the app's page is served, plus the new-window rule and
 * parse_url. A parameterised table runs URLs against AppOrigin::own_scheme. A plain loop runs
 * AppOrigin::local_host, where the verdicts flip: the virtual host is the app and the custom
 * scheme is not. Every new-window request is refused. parse_url lowercases the scheme and host and
 * keeps the user, password, path, query and fragment as written.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "app/navigation.h"
#include "app/url.h"

namespace velmora {
namespace {

// One row of the table: a URL and whether navigation to it must be allowed.
struct NavCase {
  const char* url;
  bool allowed;
};

class NavigationTest : public ::testing::TestWithParam<NavCase> {};

// Judged for the GTK window, which serves the app from its own scheme.
TEST_P(NavigationTest, Judges) {
  // Every row is judged against the own-scheme origin; the local-host origin has its own test
  // below.
  EXPECT_EQ(navigation_allowed(GetParam().url, AppOrigin::own_scheme), GetParam().allowed) << GetParam().url;
}

// The table's rules: scheme and host compare without regard to case, but about: must be exactly
// "about:blank". Any port, even an empty one, and any user or password are refused. blob: is
// allowed only when the wrapped URL is allowed and is not itself a blob, which is why
// blob:about:blank passes. Anything that fails to parse is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, NavigationTest,
    ::testing::Values(
        // The app itself.
        NavCase{"velmora://localhost/index.html", true}, NavCase{"velmora://localhost/", true},
        NavCase{"VELMORA://LOCALHOST/index.html?x=1#top", true},
        // The host name WebView2 maps is, here, whatever listens on loopback.
        NavCase{"http://velmora.localhost/index.html", false}, NavCase{"https://velmora.localhost/", false},
        // Ports, other hosts and credentials.
        NavCase{"velmora://localhost:8080/index.html", false}, NavCase{"velmora://localhost:/index.html", false},
        NavCase{"velmora://evil.example/index.html", false}, NavCase{"http://velmora.localhost:80/", false},
        NavCase{"http://velmora.localhost:3000/", false}, NavCase{"http://user@velmora.localhost/", false},
        NavCase{"http://user:pw@velmora.localhost/", false}, NavCase{"http://:pw@velmora.localhost/", false},
        NavCase{"http://velmora.localhost@evil.example/", false}, NavCase{"https://example.com/", false},
        NavCase{"http://localhost/", false}, NavCase{"http://127.0.0.1/", false},
        NavCase{"velmora://user@localhost/", false},
        // about:
        NavCase{"about:blank", true}, NavCase{"about:blank#x", false}, NavCase{"about:blank?x", false},
        NavCase{"ABOUT:BLANK", false}, NavCase{"about:srcdoc", false}, NavCase{"about:config", false},
        // Other schemes.
        NavCase{"file:///etc/passwd", false}, NavCase{"file://localhost/C:/Windows/win.ini", false},
        NavCase{"data:text/html,<script>alert(1)</script>", false}, NavCase{"javascript:alert(1)", false},
        NavCase{"JavaScript:alert(1)", false}, NavCase{"asset://localhost/x.png", false},
        NavCase{"ipc://localhost/fs_list", false}, NavCase{"ftp://velmora.localhost/", false},
        NavCase{"view-source:velmora://localhost/index.html", false}, NavCase{"chrome://settings", false},
        // Blob wrapping.
        NavCase{"blob:velmora://localhost/0b9f4f7e-2b8a-4b8c-9d6a-6f1a8a4b3c2d", true},
        NavCase{"blob:http://velmora.localhost/0b9f4f7e", false},
        NavCase{"blob:https://evil.example/0b9f4f7e", false}, NavCase{"blob:velmora://localhost:1/x", false},
        NavCase{"blob:blob:velmora://localhost/x", false}, NavCase{"blob:file:///etc/passwd", false},
        NavCase{"blob:data:text/html,x", false}, NavCase{"blob:javascript:alert(1)", false},
        NavCase{"blob:", false}, NavCase{"blob:%%%", false}, NavCase{"blob:about:blank", true},
        // Malformed.
        NavCase{"", false}, NavCase{"velmora", false}, NavCase{":foo", false}, NavCase{"1http://x/", false},
        NavCase{"http://velmora.localhost\\@evil/", false}, NavCase{"http://velmora.localhost /", false},
        NavCase{"http://[::1]/", false}, NavCase{"http://velmora.localhost:abc/", false}),
    [](const ::testing::TestParamInfo<NavCase>& param_info) {
      // gtest needs unique names made of letters, digits and underscores. Each name joins the
      // index, the verdict and the URL's letters and digits, adding none once it reaches 60
      // characters. The index keeps rows apart that reduce to the same letters: "about:blank#x"
      // and "about:blank?x" both give "aboutblankx".
      std::string name = std::to_string(param_info.index) + (param_info.param.allowed ? "_allowed_" : "_refused_");
      for (const char* c = param_info.param.url; *c != 0 && name.size() < 60; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name;
    });

// WebView2 serves the app from its virtual host: there only that origin is the app.
TEST(NavigationLocalHost, AllowsOnlyTheHostNameItServes) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://velmora.localhost/index.html", true}, {"http://velmora.localhost/", true},
      {"blob:https://velmora.localhost/0b9f4f7e", true}, {"about:blank", true},
      {"velmora://localhost/index.html", false}, {"https://velmora.localhost:8443/", false},
      {"https://user@velmora.localhost/", false}, {"https://example.com/", false},
      {"blob:velmora://localhost/x", false},
  };
  // The same kinds of URL as the table, with the verdicts flipped: https and http on
  // velmora.localhost are the app, and the custom scheme is refused.
  for (const auto& c : cases) EXPECT_EQ(navigation_allowed(c.url, AppOrigin::local_host), c.allowed) << c.url;
}

TEST(NewWindowTest, EveryRequestIsRefused) {
  // Even the app's own page, about:blank and an empty URL are refused.
  for (const char* url : {"velmora://localhost/index.html", "about:blank", "https://example.com/", ""}) {
    EXPECT_FALSE(new_window_allowed(url)) << url;
  }
}

TEST(UrlTest, SplitsTheParts) {
  // Checks each part: the scheme and host come back lowercased, while the user and password keep
  // their case.
  auto url = parse_url("HTTPS://User:Pw@Example.COM:8443/a/b?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->user, "User");
  EXPECT_EQ(url->password, "Pw");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "frag");
}

}  // namespace
}  // namespace velmora
