/*
 * Checks the shell's fixed browser settings and the bridge between page and host. The browser
 * argument list must match one exact string, and the content security policy must hold a set of
 * directives and no `unsafe-eval`. The Z85 tests pin a reference round trip, refusal of partial
 * groups, and that each generated bridge key is a fresh 20-character Z85 string of 16 bytes. The
 * bridge message tests require the key to match exactly before a command is accepted. Every
 * refusal is a plain string beginning "Message refused:", and oversized input is rejected without
 * being parsed.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/browser_config.h"
#include "bus/z85.h"
#include "platform/bridge_protocol.h"

namespace velmora {
namespace {

TEST(BrowserConfigTest, ArgumentListIsExact) {
  // Exact equality, so adding, dropping or reordering any flag or disabled feature fails this
  // test.
  EXPECT_EQ(browser::browser_arguments(),
            "--disable-background-networking --disable-component-update --disable-sync "
            "--disable-domain-reliability --no-pings --disable-breakpad "
            "--disable-client-side-phishing-detection --disable-variations-seed-fetch "
            "--disable-default-apps --metrics-recording-only --no-first-run --no-default-browser-check "
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,OptimizationHints,Translate,"
            "MediaRouter,DialMediaRouteProvider,CertificateTransparencyComponentUpdater,"
            "AutofillServerCommunication");
}

TEST(BrowserConfigTest, ContentSecurityPolicyLocksTheDocumentDown) {
  std::string csp = browser::content_security_policy();
  // Some directives end with a semicolon so the match pins where the source list stops; for
  // example, "script-src 'self';" fails if another script source is added after 'self'.
  for (const char* directive :
       {"default-src 'self'", "script-src 'self';", "style-src 'self' 'unsafe-inline';",
        "img-src 'self' data: blob: asset: http://asset.localhost;", "font-src 'self';",
        "connect-src 'self' ipc: http://ipc.localhost;", "object-src 'none'", "base-uri 'none'", "frame-src 'none'",
        "form-action 'none'"}) {
    // Only presence is checked, as a substring anywhere in the policy, so the directive order is
    // free.
    EXPECT_NE(csp.find(directive), std::string::npos) << directive;
  }
  // Searched across the whole policy, so `unsafe-eval` may not appear in any directive.
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

TEST(Z85Test, EncodesTheReferenceVector) {
  const std::uint8_t bytes[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  // The encoder returns an optional string, so this compares the engaged value with the expected
  // text.
  EXPECT_EQ(z85_encode(bytes), "HelloWorld");
  auto back = z85_decode("HelloWorld");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
}

TEST(Z85Test, RefusesLengthsThatAreNotWholeGroups) {
  const std::uint8_t three[] = {1, 2, 3};
  // Three bytes are not a multiple of four, so no Z85 group can be formed and the optional is
  // empty.
  EXPECT_FALSE(z85_encode(three));
  EXPECT_FALSE(z85_decode("Hell"));
  EXPECT_FALSE(z85_decode("Hell~"));  // not in the alphabet
  EXPECT_FALSE(z85_decode("#####"));  // over 2^32
}

TEST(Z85Test, BridgeKeysAreFreshTwentyCharacterZ85) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string key = make_bridge_key();
    // Twenty characters are four five-character groups, which decode to 4 × 4 = 16 bytes.
    ASSERT_EQ(key.size(), 20u);
    for (char c : key) EXPECT_NE(kZ85Alphabet.find(c), std::string_view::npos) << key;
    auto bytes = z85_decode(key);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 16u);
    seen.insert(key);
  }
  // A repeated key would collapse in the set, so 64 entries means all 64 keys differed.
  EXPECT_EQ(seen.size(), 64u);
}

struct MessageCase {
  const char* name;
  std::string text;
  bool accepted;
};

TEST(BridgeMessageTest, KeyIsCheckedBeforeAnythingElse) {
  // Twenty characters; the cases below vary length and content around this exact value.
  const std::string key = "abcdefghij0123456789";
  const MessageCase cases[] = {
      {"valid", R"({"key":"abcdefghij0123456789","cmd":"fs_list","args":{"path":"."}})", true},
      {"args absent", R"({"key":"abcdefghij0123456789","cmd":"app_dirs"})", true},
      {"missing key", R"({"cmd":"fs_list","args":{}})", false},
      {"wrong key", R"({"key":"abcdefghij012345678X","cmd":"fs_list","args":{}})", false},
      {"prefix of key", R"({"key":"abcdefghij","cmd":"fs_list","args":{}})", false},
      {"key too long", R"({"key":"abcdefghij0123456789x","cmd":"fs_list","args":{}})", false},
      {"key not a string", R"({"key":12,"cmd":"fs_list","args":{}})", false},
      {"no command", R"({"key":"abcdefghij0123456789","args":{}})", false},
      {"empty command", R"({"key":"abcdefghij0123456789","cmd":"","args":{}})", false},
      {"command not a string", R"({"key":"abcdefghij0123456789","cmd":["fs_list"]})", false},
      {"not JSON", "{key: abcdefghij0123456789}", false},
      {"array", "[1,2,3]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto parsed = platform::parse_bridge_message(c.text, key);
    // The parse result is a variant: a BridgeMessage on acceptance, or the refusal text as a
    // string.
    EXPECT_EQ(std::holds_alternative<platform::BridgeMessage>(parsed), c.accepted) << c.name;
    if (!c.accepted) {
      // The shell's own text, never shaped like a coded error.
      auto& text = std::get<std::string>(parsed);
      // `rfind` at position 0 is a starts-with test; the refusal text must begin exactly with this
      // prefix.
      EXPECT_EQ(text.rfind("Message refused:", 0), 0u) << c.name;
    }
  }
}

TEST(BridgeMessageTest, OversizedMessagesAreRefusedUnparsed) {
  // One byte over the limit and all spaces: the expected "larger" wording shows the size check
  // runs before any JSON parsing.
  std::string big(platform::kMaxMessageBytes + 1, ' ');
  auto parsed = platform::parse_bridge_message(big, "k");
  ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
  EXPECT_NE(std::get<std::string>(parsed).find("larger"), std::string::npos);
}

TEST(BridgeMessageTest, KeysCompareExactly) {
  EXPECT_TRUE(platform::keys_equal("abc", "abc"));
  EXPECT_FALSE(platform::keys_equal("abc", "abd"));
  // A key that is a prefix of the other must not compare equal, so lengths count as well as bytes.
  EXPECT_FALSE(platform::keys_equal("abc", "ab"));
  EXPECT_FALSE(platform::keys_equal("", "a"));
}

}  // namespace
}  // namespace velmora
