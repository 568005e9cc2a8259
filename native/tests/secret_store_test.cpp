// The secret commands: name and value rules (no store needed), then the real
// Secret Service of the session bus. The test script runs the native tests in a
// private D-Bus session with an unlocked gnome-keyring; without a session bus the
// keyring tests are skipped.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <libsecret/secret.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/credentials.h"
#include "platform/system.h"
#include "sandbox_test_util.h"
#include "store/secret_commands.h"
#include "store/utf16.h"

namespace velmora::store {
namespace {

using testing::outcome;

// Expected wire forms of the errors, written as code, a colon, then the message.
constexpr const char* kBadName = "ebadarg: invalid secret name";
constexpr const char* kTooLong = "eio: the secret is too long for the credential store";
constexpr const char* kDamaged = "eio: the stored secret is damaged";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Four UTF-8 bytes but two UTF-16 units, so the value limit is reached with half as many of these
// characters.
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 code units

// A store the test must never reach.
class UntouchableStore final : public platform::CredentialStore {
 public:
  platform::OsResult<std::optional<platform::SecretBytes>> read(const std::string& target) override {
    ADD_FAILURE() << "read " << target;
    return std::optional<platform::SecretBytes>();
  }
  platform::OsStatus write(const std::string& target, const std::uint8_t*, std::size_t) override {
    ADD_FAILURE() << "write " << target;
    return platform::Done{};
  }
  platform::OsStatus remove(const std::string& target) override {
    ADD_FAILURE() << "remove " << target;
    return platform::Done{};
  }
};

TEST(SecretRules, NamesOutsideTheAllowedSetAreRefusedBeforeTheStore) {
  UntouchableStore store;
  CommandTable table;
  register_secret_commands(table, [&]() -> platform::CredentialStore& { return store; });
  // The embedded NUL is built with an explicit length so that it stays in the string. "Velmora/x"
  // is refused for its slash, even though it looks like a target.
  const std::string names[] = {"",           std::string(129, 'a'), "a/b",  "a b",      "caf\xC3\xA9",
                               "a\\b",       "a:b",                 "a\nb", "*",        std::string("a\0b", 3),
                               "Velmora/x"};
  // All three commands must reject each name with the same wire text.
  for (const std::string& name : names) {
    EXPECT_EQ(outcome(testing::call(table, "secret_get", {{"name", name}})), kBadName) << name;
    EXPECT_EQ(outcome(testing::call(table, "secret_set", {{"name", name}, {"value", "v"}})), kBadName) << name;
    EXPECT_EQ(outcome(testing::call(table, "secret_delete", {{"name", name}})), kBadName) << name;
  }
  EXPECT_TRUE(valid_secret_name("velmora.database.key"));
  EXPECT_TRUE(valid_secret_name("A-b_9"));
  EXPECT_TRUE(valid_secret_name(std::string(128, 'z')));
  EXPECT_EQ(secret_target("velmora.database.key"), "Velmora/velmora.database.key");
}

TEST(SecretRules, TooLongValuesAreRefusedBeforeTheStore) {
  UntouchableStore store;
  CommandTable table;
  register_secret_commands(table, [&]() -> platform::CredentialStore& { return store; });
  // The limit is 1280 UTF-16 units. 1281 'a' are 1281 units, 641 emoji are 1282 units, and 640
  // emoji plus "a" are 1281 units. Exactly 1280 units is accepted, as the round-trip test shows.
  for (const std::string& value : {std::string(1281, 'a'), repeat(kEmoji, 641), repeat(kEmoji, 640) + "a"}) {
    EXPECT_EQ(outcome(testing::call(table, "secret_set", {{"name", "n"}, {"value", value}})), kTooLong);
  }
  // The name is checked first.
  EXPECT_EQ(outcome(testing::call(table, "secret_set", {{"name", "a/b"}, {"value", std::string(2000, 'a')}})), kBadName);
}

#ifndef _WIN32  // the Secret Service and D-Bus are Linux's
// A machine without a session bus, or with one but no keyring daemon on it: every
// command says the store is not there (a message the UI recognises), never "missing".
TEST(SecretNoService, EveryCommandSaysTheStoreIsUnavailable) {
  // The value is copied into a string because a later `setenv` may invalidate the pointer that
  // `getenv` returned.
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string bus = saved != nullptr ? saved : "";
  // A fresh process (each test runs alone) has no bus connection cached yet.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-no-bus", 1);
  CommandTable table;
  register_secret_commands(table, [&]() -> platform::CredentialStore& { return platform::credential_store(); });
  const std::string prefix = std::string("eio: ") + kStoreUnavailable + ": ";
  for (const std::string& got : {outcome(testing::call(table, "secret_get", {{"name", "n"}})),
                                 outcome(testing::call(table, "secret_set", {{"name", "n"}, {"value", "v"}})),
                                 outcome(testing::call(table, "secret_delete", {{"name", "n"}}))}) {
    // `rfind(prefix, 0)` equals 0 only when `got` starts with the prefix; the text after the
    // prefix may vary.
    EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
  }
  // The old address is put back only when one was set before.
  if (saved != nullptr) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
}
#endif

// Code points up to U+FFFF take one unit and larger ones take a surrogate pair, stored low byte
// first. For U+1F600: 0x1F600 − 0x10000 = 0xF600; the high unit is 0xD800 + (0xF600 >> 10) =
// 0xD83D, and the low unit is 0xDC00 + (0xF600 & 0x3FF) = 0xDE00, giving bytes 3D D8 00 DE.
TEST(SecretRules, Utf16CountsAndConvertsBothWays) {
  const struct {
    std::string text;
    std::size_t units;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"", 0, {}},
      {"A", 1, {0x41, 0x00}},
      {"\xC3\xA9", 1, {0xE9, 0x00}},
      {"\xE2\x98\x83", 1, {0x03, 0x26}},
      {"\xEF\xBF\xBF", 1, {0xFF, 0xFF}},
      {kEmoji, 2, {0x3D, 0xD8, 0x00, 0xDE}},
      {"\xF4\x8F\xBF\xBF", 2, {0xFF, 0xDB, 0xFF, 0xDF}},  // U+10FFFF
  };
  // Each case checks the unit count, the encoding and the decoding back to the same text.
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(append_utf16le(c.text, out));
    EXPECT_EQ(out, c.bytes) << c.text;
    EXPECT_EQ(utf16le_to_utf8(c.bytes), c.text);
  }
}

TEST(SecretRules, DamagedUtf16AndInvalidUtf8AreRecognised) {
  const std::vector<std::vector<std::uint8_t>> damaged = {
      {0x41},                    // odd length
      {0x41, 0x00, 0x42},        // odd length
      {0x3D, 0xD8},              // high surrogate at the end
      {0x3D, 0xD8, 0x41, 0x00},  // high surrogate then a letter
      {0x00, 0xDE},              // low surrogate alone
      {0x3D, 0xD8, 0x3D, 0xD8},  // two highs
  };
  for (const auto& d : damaged) EXPECT_FALSE(utf16le_to_utf8(d).has_value());
  // The bad UTF-8 inputs are: a truncated lead byte, an encoded surrogate, an overlong form, a
  // value above U+10FFFF, a byte never valid in UTF-8, and a stray continuation byte. Both the
  // counter and the encoder must reject each one.
  for (const char* bad : {"\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\xFF", "a\x80"}) {
    EXPECT_FALSE(utf16_length(bad).has_value()) << bad;
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(append_utf16le(bad, out));
  }
}

// --- against the real Secret Service ----------------------------------------------

class SecretKeyring : public ::testing::Test {
 protected:
  // Each test is skipped when no session bus address is set. Otherwise it registers the commands
  // against the real store and builds a private name prefix.
  void SetUp() override {
#ifndef _WIN32
    if (!platform::get_env("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set): the test script runs these "
                      "tests in a private session with gnome-keyring";
    }
#endif
    register_secret_commands(table_);
    // Names of this run only: tests may run side by side on one keyring.
    static constexpr char kHex[] = "0123456789abcdef";
    // Six random bytes give twelve hex digits. With "test-" and the trailing dot, the prefix is 18
    // characters long.
    for (std::uint8_t b : platform::random_bytes(6)) {
      prefix_ += kHex[b >> 4];
      prefix_ += kHex[b & 15];
    }
    prefix_ = "test-" + prefix_ + ".";
  }
  // Every name handed out is deleted, and results are ignored, so entries from a failed test do
  // not stay in the keyring.
  void TearDown() override {
    for (const std::string& n : used_) (void)testing::call(table_, "secret_delete", {{"name", n}});
  }

  // Every name goes through here so that `TearDown` can find it; the returned name includes the
  // prefix.
  std::string name(std::string_view base) {
    used_.push_back(prefix_ + std::string(base));
    return used_.back();
  }
  // These helpers return the wire text. A successful set or delete reads as "null", and a found
  // value reads as a JSON string.
  std::string get(const std::string& n) { return outcome(testing::call(table_, "secret_get", {{"name", n}})); }
  std::string set(const std::string& n, const std::string& v) {
    return outcome(testing::call(table_, "secret_set", {{"name", n}, {"value", v}}));
  }
  std::string del(const std::string& n) { return outcome(testing::call(table_, "secret_delete", {{"name", n}})); }

  CommandTable table_;
  std::string prefix_;
  std::vector<std::string> used_;
};

TEST_F(SecretKeyring, MissingSecretsReadAsNullAndDeleteQuietly) {
  const std::string n = name("never-set");
  // A missing secret reads as JSON null, not as an error. Deleting it twice also succeeds.
  EXPECT_EQ(get(n), "null");
  EXPECT_EQ(del(n), "null");
  EXPECT_EQ(get(n), "null");
}

TEST_F(SecretKeyring, ValuesRoundTripExactlyAndDeleteRemovesThem) {
  // The 1280-byte ASCII value and the 640 emoji both sit exactly at the 1280-unit limit.
  const std::string values[] = {
      "",
      "plain",
      "ünïcödé ☃",
      kEmoji + " outside the BMP \xF0\x9D\x84\x9E",
      std::string(1280, 'x'),
      repeat(kEmoji, 640),
      "line\nbreak\ttab \"quote\" \\",
  };
  int i = 0;
  for (const std::string& v : values) {
    const std::string n = name("v" + std::to_string(i++));
    ASSERT_EQ(set(n, v), "null") << v.size();
    // `json(v).dump()` gives the quoted and escaped form that `get` is expected to return.
    EXPECT_EQ(get(n), json(v).dump()) << v.size();
    EXPECT_EQ(del(n), "null");
    EXPECT_EQ(get(n), "null");
  }
}

TEST_F(SecretKeyring, SetReplacesAndARefusedSetLeavesTheOldValue) {
  const std::string n = name("replace");
  ASSERT_EQ(set(n, "first"), "null");
  ASSERT_EQ(set(n, "second"), "null");
  EXPECT_EQ(get(n), "\"second\"");
  // The refusal happens before the store is reached, so the next read still returns "second".
  EXPECT_EQ(set(n, std::string(1281, 'a')), kTooLong);
  EXPECT_EQ(get(n), "\"second\"");
}

TEST_F(SecretKeyring, TheEntryIsFoundByTargetAndHoldsUtf16Bytes) {
  const std::string n = name("layout");
  ASSERT_EQ(set(n, "A" + kEmoji), "null");
  // This reads the raw entry under "Velmora/" plus the name, bypassing the commands.
  auto raw = platform::credential_store().read("Velmora/" + n);
  ASSERT_TRUE(raw.ok()) << raw.error().text;
  ASSERT_TRUE(raw->has_value());
  // "A" is 41 00, and the emoji is its surrogate pair in little-endian order; no terminator is
  // stored.
  EXPECT_EQ((*raw)->bytes(), (std::vector<std::uint8_t>{0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE}));
}

TEST_F(SecretKeyring, DamagedEntriesWrittenByAnotherWriterAreReported) {
  // An odd length, a lone high surrogate, and a lone low surrogate followed by "A": each is
  // written straight to the store, so only the read side can catch the damage.
  const std::vector<std::vector<std::uint8_t>> blobs = {{'a', 'b', 'c'}, {0x3D, 0xD8}, {0x00, 0xDC, 0x41, 0x00}};
  int i = 0;
  for (const auto& blob : blobs) {
    const std::string n = name("damaged" + std::to_string(i++));
    ASSERT_TRUE(platform::credential_store().write("Velmora/" + n, blob.data(), blob.size()).ok());
    EXPECT_EQ(get(n), kDamaged);
    // A damaged entry can still be deleted.
    EXPECT_EQ(del(n), "null");
  }
}

TEST_F(SecretKeyring, TheDatabaseKeyNameAndLongNamesWork) {
  // A name of this run, so a real key of the user is never touched.
  const std::string n = name(std::string(128 - prefix_.size(), 'k'));
  ASSERT_EQ(n.size(), 128u);
  EXPECT_EQ(set(n, "k"), "null");
  EXPECT_EQ(get(n), "\"k\"");
}

TEST_F(SecretKeyring, ConcurrentSetsLeaveOneOfTheValues) {
  // The name is taken before the threads start, so `used_` is changed only on this thread.
  const std::string n = name("race");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each set their own value five times through the shared table. Every set must
    // succeed, and the final read must return one whole value.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) {
        if (set(n, "value-" + std::to_string(t)) != "null") ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string got = get(n);
  EXPECT_TRUE(got == "\"value-0\"" || got == "\"value-1\"" || got == "\"value-2\"" || got == "\"value-3\"") << got;
}

#ifndef _WIN32  // a locked keyring of the Secret Service
// A locked keyring: reads, writes and deletes are access denials, never "missing".
// Locking the default collection would disturb the other keyring tests, so this
// runs again in a session of its own: its own bus and its own keyring.
TEST(SecretLockedKeyring, AccessDeniedIsEaccess) {
  if (!platform::get_env("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set): the test script runs these "
                    "tests in a private session with gnome-keyring";
  }
  // Without the marker variable, the test re-runs itself inside a new session bus with a fresh
  // keyring, unlocked with a fixed password. It waits up to 100 × 0.1 s for the secrets service
  // name. Then it runs only this test with the marker set and passes its exit code back.
  if (!platform::get_env("VELMORA_TEST_LOCKED_KEYRING")) {
    char self[4096];
    // `readlink` does not write a terminating NUL, so one byte is kept free and the terminator is
    // added by hand.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string command =
        "VELMORA_TEST_LOCKED_KEYRING=1 dbus-run-session -- bash -c '"
        "home=$(mktemp -d); "
        "echo -n locked-test | XDG_DATA_HOME=\"$home\" gnome-keyring-daemon --unlock --components=secrets >/dev/null; "
        "for _ in $(seq 100); do dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q \"boolean true\" && break; "
        "sleep 0.1; done; "
        "\"$0\" --gtest_filter=SecretLockedKeyring.AccessDeniedIsEaccess; rc=$?; rm -rf \"$home\"; exit $rc' '" +
        std::string(self) + "' >/dev/null 2>&1";
    // `std::system` returns 0 only when the child shell exits with 0.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return;
  }

  CommandTable table;
  register_secret_commands(table);
  auto call = [&](const char* cmd, json args) { return outcome(testing::call(table, cmd, args)); };
  // The value is stored first so that the default collection exists and holds an item before it is
  // locked.
  ASSERT_EQ(call("secret_set", {{"name", "locked"}, {"value", "v"}}), "null");
  ASSERT_EQ(call("secret_get", {{"name", "locked"}}), "\"v\"");

  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_NE(service, nullptr) << (err != nullptr ? err->message : "");
  SecretCollection* coll =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  // The service reference can be dropped once the collection is obtained.
  g_object_unref(service);
  ASSERT_NE(coll, nullptr) << (err != nullptr ? err->message : "");
  // The list only borrows `coll`, so the list is freed before the collection's reference is
  // released.
  GList* objects = g_list_append(nullptr, coll);
  const gint locked = secret_service_lock_sync(nullptr, objects, nullptr, nullptr, &err);
  g_list_free(objects);
  g_object_unref(coll);
  // `secret_service_lock_sync` returns how many objects were locked; exactly the one collection is
  // expected.
  ASSERT_EQ(locked, 1) << (err != nullptr ? err->message : "");

  // No one can answer the unlock prompt here.
  EXPECT_EQ(call("secret_get", {{"name", "locked"}}), "eaccess: credential store: the keyring that holds the secret is locked");
  EXPECT_EQ(call("secret_set", {{"name", "locked"}, {"value", "w"}}),
            "eaccess: credential store: Cannot create an item in a locked collection");
  EXPECT_EQ(call("secret_delete", {{"name", "locked"}}), "eaccess: credential store: Cannot delete a locked item");
}
#endif

}  // namespace
}  // namespace velmora::store
