// The secret commands over the real Windows Credential Manager: the entries are
// looked up by their target name with the system's own calls.
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include "platform/credentials.h"
#include "platform/system.h"
#include "platform/windows/win_error.h"
#include "store/secret_commands.h"
#include "sandbox_test_util.h"

namespace velmora::store {
namespace {

using testing::outcome;

// Holds copies of the fields the tests check. They are taken out of the system's record so they
// stay valid after CredFree releases it.
struct Entry {
  DWORD type = 0, persist = 0;
  std::wstring user;
  std::vector<std::uint8_t> blob;
};

// What the Credential Manager holds under `target`, read past the code under test.
std::optional<Entry> entry(const std::wstring& target) {
  PCREDENTIALW cred = nullptr;
  // Any failure other than ERROR_NOT_FOUND also fails the test. An absent entry therefore never
  // hides a lookup that broke for another reason.
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    return std::nullopt;
  }
  // A null user name reads as empty, so the comparison with L"Velmora" never dereferences null.
  // The blob is copied before CredFree releases the record it points into.
  Entry e{cred->Type, cred->Persist, cred->UserName != nullptr ? cred->UserName : L"", {}};
  e.blob.assign(cred->CredentialBlob, cred->CredentialBlob + cred->CredentialBlobSize);
  ::CredFree(cred);
  return e;
}

class WinCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    register_secret_commands(table_);
    // A name of this run's own, so runs never meet.
    static constexpr char kHex[] = "0123456789abcdef";
    name_ = "velmora-test-";
    // Six random bytes become twelve hex digits, high nibble first: a byte of 0x3C adds "3c". The
    // name is pure ASCII, so widening it unit by unit into the target is exact.
    for (std::uint8_t b : platform::random_bytes(6)) name_ += {kHex[b >> 4], kHex[b & 15]};
    target_ = L"Velmora/" + std::wstring(name_.begin(), name_.end());
  }
  // Deletes whatever the test left and ignores the result. Several tests remove the entry
  // themselves, and a second delete simply fails.
  void TearDown() override { ::CredDeleteW(target_.c_str(), CRED_TYPE_GENERIC, 0); }

  std::string run(std::string_view cmd, const json& args) { return outcome(testing::call(table_, cmd, args)); }

  CommandTable table_;
  std::string name_;
  std::wstring target_;
};

TEST_F(WinCredentials, SetWritesAGenericCredentialOfUtf16BytesUnderItsTargetName) {
  // "Aé€" and U+1F600, which takes a surrogate pair.
  const std::string value = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  ASSERT_EQ(run("secret_set", {{"name", name_}, {"value", value}}), "null");
  auto e = entry(target_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(e->persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(e->user, L"Velmora");
  const std::vector<std::uint8_t> utf16le = {0x41, 0x00, 0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE};
  EXPECT_EQ(e->blob, utf16le);
  // The value read back must be the original UTF-8. So the conversion holds both ways, including
  // the surrogate pair.
  EXPECT_EQ(run("secret_get", {{"name", name_}}), platform::dump_json(json(value)));

  // Replaced, not added beside.
  ASSERT_EQ(run("secret_set", {{"name", name_}, {"value", "second"}}), "null");
  EXPECT_EQ(run("secret_get", {{"name", name_}}), "\"second\"");
  // "second" is six BMP characters at two bytes each in UTF-16, so the replaced blob is 12 bytes,
  // not the old blob plus more.
  EXPECT_EQ(entry(target_)->blob.size(), 12u);

  ASSERT_EQ(run("secret_delete", {{"name", name_}}), "null");
  EXPECT_FALSE(entry(target_));
  EXPECT_EQ(run("secret_get", {{"name", name_}}), "null");
  EXPECT_EQ(run("secret_delete", {{"name", name_}}), "null");  // gone already: still fine
}

TEST_F(WinCredentials, TheEmptyValueIsStoredAndReadsBackAsEmptyNotNull) {
  ASSERT_EQ(run("secret_set", {{"name", name_}, {"value", ""}}), "null");
  auto e = entry(target_);
  ASSERT_TRUE(e);
  // An empty value is a real entry with an empty blob. secret_get tells it apart from a missing
  // entry, which reads as null.
  EXPECT_TRUE(e->blob.empty());
  EXPECT_EQ(run("secret_get", {{"name", name_}}), "\"\"");
}

TEST_F(WinCredentials, TheSizeLimitIsRefusedBeforeAnythingIsWritten) {
  const std::string kept = "kept";
  ASSERT_EQ(run("secret_set", {{"name", name_}, {"value", kept}}), "null");
  // 1280 code units fit, in either plane; one more does not.
  std::string bmp_max(1280, 'x');
  std::string astral_max;
  for (int i = 0; i < 640; ++i) astral_max += "\xF0\x9F\x98\x80";
  // 640 four-byte UTF-8 characters each become a surrogate pair, so they make 1280 UTF-16 units,
  // like 1280 'x'. Both fill 2560 bytes. Adding "y" makes 1281 units in either case.
  const std::pair<std::string, bool> cases[] = {
      {bmp_max, true}, {astral_max, true}, {bmp_max + "y", false}, {astral_max + "y", false}};
  for (const auto& [value, fits] : cases) {
    // "kept" is rewritten before each case so a refused write can be checked against it: 4 units,
    // so an 8-byte blob.
    ASSERT_EQ(run("secret_set", {{"name", name_}, {"value", kept}}), "null");
    const std::string out = run("secret_set", {{"name", name_}, {"value", value}});
    if (fits) {
      EXPECT_EQ(out, "null") << value.size();
      EXPECT_EQ(entry(target_)->blob.size(), 2560u);
      EXPECT_EQ(run("secret_get", {{"name", name_}}), platform::dump_json(json(value)));
    } else {
      EXPECT_EQ(out, std::string("eio: ") + kSecretTooLong) << value.size();
      EXPECT_EQ(entry(target_)->blob.size(), 2 * kept.size());  // the old value, untouched
    }
  }
  // The platform store holds the same line itself: a larger blob is never written.
  ASSERT_EQ(run("secret_delete", {{"name", name_}}), "null");
  // One UTF-16 unit past kMaxSecretUnits, handed straight to the platform store with no command in
  // between. The store must refuse it by itself and create no entry.
  std::vector<std::uint8_t> big(2 * kMaxSecretUnits + 2, 0x41);
  auto w = platform::credential_store().write("Velmora/" + name_, big.data(), big.size());
  EXPECT_FALSE(w);
  EXPECT_FALSE(entry(target_));
}

TEST_F(WinCredentials, ABlobOfOddLengthFromAnotherProgramReadsAsDamaged) {
  for (const std::vector<std::uint8_t>& blob : {std::vector<std::uint8_t>{0x41, 0x00, 0x42},
                                               std::vector<std::uint8_t>{0x00, 0xD8, 0x41, 0x00}}) {  // unpaired surrogate
    // CredentialBlob takes a non-const pointer, so each blob is copied. Each round overwrites the
    // same target through the system call, as another program would.
    std::vector<std::uint8_t> bytes = blob;
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target_.data();
    cred.CredentialBlobSize = static_cast<DWORD>(bytes.size());
    cred.CredentialBlob = bytes.data();
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(::CredWriteW(&cred, 0));
    EXPECT_EQ(run("secret_get", {{"name", name_}}), std::string("eio: ") + kSecretDamaged);
  }
}

TEST_F(WinCredentials, ARefusedNameNeverReachesTheStore) {
  // The empty name, a slash, a space and a non-ASCII letter are each refused with ebadarg. The
  // target each would have mapped to is then checked to be absent.
  for (const char* bad : {"", "a/b", "a b", "caf\xC3\xA9"}) {
    EXPECT_EQ(run("secret_set", {{"name", bad}, {"value", "v"}}), std::string("ebadarg: ") + kBadSecretName) << bad;
    EXPECT_FALSE(entry(platform::win::widen(std::string("Velmora/") + bad))) << bad;
  }
}

}  // namespace
}  // namespace velmora::store
