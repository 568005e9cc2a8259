// The SQLCipher crypto provider: the host's four operations against published
// vectors, their refusals, the provider entries SQLCipher calls, and the
// once-only registration with its two fatal stops.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "store/crypto_ops.h"
#include "store/crypto_registration.h"
#include "store/sqlcipher_provider.h"

namespace velmora::store {
namespace {

using Bytes = std::vector<unsigned char>;

// Reads two hex digits at a time. A final unpaired digit is dropped, because the loop needs i + 1
// < size.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Copies the characters without a terminating zero, so the length is exactly the text's.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Lower-case output, so it compares directly with the expected strings.
std::string to_hex(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// The crypto entry points take int lengths, so sizes are narrowed once here.
int len(const Bytes& b) { return static_cast<int>(b.size()); }

// Zero-initialised, so any entry the provider does not set stays null or false.
velmora_provider_entries entries() {
  velmora_provider_entries e{};
  velmora_sqlcipher_provider_entries(&e);
  return e;
}

// --- HMAC --------------------------------------------------------------------

TEST(CryptoHmac, MatchesPublishedVectorsForTheThreeHashes) {
  // RFC 2202 / RFC 4231, test case 2.
  const Bytes key = text("Jefe");
  const Bytes data = text("what do ya want for nothing?");
  // Algorithms 0, 1 and 2 select the three hashes. Their expected strings of 40, 64 and 128 hex
  // digits give digest sizes of 20, 32 and 64 bytes, which is what get_hmac_sz reports below.
  const struct {
    int algorithm;
    const char* expected;
  } cases[] = {
      {0, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {1, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {2, "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
  };
  for (const auto& c : cases) {
    // Filled with 0xEE so that any byte written past the digest shows up in the check below.
    Bytes out(64, 0xEE);
    ASSERT_EQ(velmora_crypto_hmac(c.algorithm, key.data(), len(key), data.data(), len(data), nullptr, 0, out.data()), 0);
    // n is half the hex length, for example 40 digits give 20 bytes.
    const std::size_t n = std::string_view(c.expected).size() / 2;
    EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + static_cast<long>(n))), c.expected) << c.algorithm;
    // Exactly the digest size is written.
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(n), out.end(), [](unsigned char b) { return b == 0xEE; }));

    // The same message split into input and input2 gives the same MAC.
    Bytes split(64, 0);
    // Splits the message at byte 10. The MAC covers input followed by input2, so the split must
    // not change it.
    ASSERT_EQ(velmora_crypto_hmac(c.algorithm, key.data(), len(key), data.data(), 10, data.data() + 10, len(data) - 10,
                                  split.data()),
              0);
    EXPECT_EQ(to_hex(Bytes(split.begin(), split.begin() + static_cast<long>(n))), c.expected);
  }
}

TEST(CryptoHmac, EmptyPartsMayBeNullPointers) {
  Bytes out(32);
  // All three inputs are empty and passed as null. A zero length is what makes a null pointer
  // acceptable.
  ASSERT_EQ(velmora_crypto_hmac(1, nullptr, 0, nullptr, 0, nullptr, 0, out.data()), 0);
  EXPECT_EQ(to_hex(out), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Each case must return 1. They cover algorithms outside 0 to 2, any negative length, a null
// pointer paired with a nonzero length, and a null output.
TEST(CryptoHmac, RefusesBadArguments) {
  const Bytes k = text("k"), in = text("in");
  Bytes out(64);
  const unsigned char* kp = k.data();
  const unsigned char* ip = in.data();
  unsigned char* op = out.data();
  const struct {
    const char* why;
    int algorithm;
    const unsigned char* key;
    int key_length;
    const unsigned char* input;
    int input_length;
    const unsigned char* input2;
    int input2_length;
    unsigned char* output;
  } cases[] = {
      {"algorithm 3", 3, kp, 1, ip, 2, nullptr, 0, op},
      {"algorithm -1", -1, kp, 1, ip, 2, nullptr, 0, op},
      {"negative key length", 1, kp, -1, ip, 2, nullptr, 0, op},
      {"negative input length", 1, kp, 1, ip, -2, nullptr, 0, op},
      {"negative input2 length", 1, kp, 1, ip, 2, ip, -1, op},
      {"null key with a length", 1, nullptr, 1, ip, 2, nullptr, 0, op},
      {"null input with a length", 1, kp, 1, nullptr, 2, nullptr, 0, op},
      {"null input2 with a length", 1, kp, 1, ip, 2, nullptr, 3, op},
      {"null output", 1, kp, 1, ip, 2, nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmora_crypto_hmac(c.algorithm, c.key, c.key_length, c.input, c.input_length, c.input2,
                                  c.input2_length, c.output),
              1)
        << c.why;
  }
}

// --- PBKDF2 ------------------------------------------------------------------

TEST(CryptoKdf, MatchesPublishedVectors) {
  // RFC 7914 section 11: PBKDF2-HMAC-SHA-256, "passwd", "salt", 1 iteration, 64 bytes.
  const Bytes pw = text("passwd"), salt = text("salt");
  Bytes out(64);
  // Algorithm numbers match those of velmora_crypto_hmac. The two arguments before the output are
  // the iteration count and the key length in bytes.
  ASSERT_EQ(velmora_crypto_kdf(1, pw.data(), len(pw), salt.data(), len(salt), 1, 64, out.data()), 0);
  EXPECT_EQ(to_hex(out),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");

  // One iteration: the first block is HMAC(password, salt || INT(1)).
  Bytes block(32);
  const Bytes index = {0, 0, 0, 1};
  // Passing the salt as input and the four-byte index as input2 makes the HMAC entry compute
  // exactly that first block. With a 32-byte digest it must equal the first half of out.
  ASSERT_EQ(velmora_crypto_hmac(1, pw.data(), len(pw), salt.data(), len(salt), index.data(), 4, block.data()), 0);
  EXPECT_EQ(block, Bytes(out.begin(), out.begin() + 32));

  // RFC 6070: PBKDF2-HMAC-SHA-1, "password", "salt", 2 iterations, 20 bytes.
  const Bytes pw1 = text("password");
  Bytes sha1(20);
  // Two iterations with algorithm 0 produce a 20-byte key, one digest's worth.
  ASSERT_EQ(velmora_crypto_kdf(0, pw1.data(), len(pw1), salt.data(), len(salt), 2, 20, sha1.data()), 0);
  EXPECT_EQ(to_hex(sha1), "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");

  // RFC 7914-style long inputs with SHA-512, checked against Python's hashlib.
  const Bytes pw2 = text("passwordPASSWORDpassword"), salt2 = text("saltSALTsaltSALTsaltSALTsaltSALTsalt");
  Bytes sha512(64);
  // 4096 iterations exercise the repeated chaining, which the one-iteration cases above never
  // reach.
  ASSERT_EQ(velmora_crypto_kdf(2, pw2.data(), len(pw2), salt2.data(), len(salt2), 4096, 64, sha512.data()), 0);
  EXPECT_EQ(to_hex(sha512),
            "8c0511f4c6e597c6ac6315d8f0362e225f3c501495ba23b868c005174dc4ee71"
            "115b59f9e60cd9532fa33e0f75aefe30225c583a186cd82bd4daea9724a3d3b8");
}

// Zero iterations and a zero key length are refused, while a zero-length password or salt is
// allowed, even as a null pointer.
TEST(CryptoKdf, RefusesBadArguments) {
  const Bytes pw = text("pw"), salt = text("salt");
  Bytes out(32);
  const unsigned char* p = pw.data();
  const unsigned char* s = salt.data();
  unsigned char* o = out.data();
  const struct {
    const char* why;
    int algorithm;
    const unsigned char* password;
    int password_length;
    const unsigned char* salt;
    int salt_length;
    int iterations;
    int key_length;
    unsigned char* output;
  } cases[] = {
      {"zero iterations", 1, p, 2, s, 4, 0, 32, o},
      {"negative iterations", 1, p, 2, s, 4, -5, 32, o},
      {"zero key length", 1, p, 2, s, 4, 1, 0, o},
      {"negative key length", 1, p, 2, s, 4, 1, -32, o},
      {"null output", 1, p, 2, s, 4, 1, 32, nullptr},
      {"null password with a length", 1, nullptr, 2, s, 4, 1, 32, o},
      {"null salt with a length", 1, p, 2, nullptr, 4, 1, 32, o},
      {"negative password length", 1, p, -2, s, 4, 1, 32, o},
      {"negative salt length", 1, p, 2, s, -4, 1, 32, o},
      {"algorithm 3", 3, p, 2, s, 4, 1, 32, o},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmora_crypto_kdf(c.algorithm, c.password, c.password_length, c.salt, c.salt_length, c.iterations,
                                 c.key_length, c.output),
              1)
        << c.why;
  }
  // Empty password and salt as null pointers are allowed.
  EXPECT_EQ(velmora_crypto_kdf(1, nullptr, 0, nullptr, 0, 1, 32, o), 0);
}

// --- AES-256-CBC -------------------------------------------------------------

// NIST SP 800-38A, F.2.5 / F.2.6 (CBC-AES256).
const Bytes kNistKey = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
// The IV is 16 bytes, one block, and the plaintext and ciphertext are four 16-byte blocks each.
const Bytes kNistIv = hex("000102030405060708090a0b0c0d0e0f");
const Bytes kNistPlain = hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes kNistCipher = hex(
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");

// Mode 1 encrypts and mode 0 decrypts. The key length must be 32.
TEST(CryptoCipher, MatchesTheNistVectorsBothWays) {
  Bytes out(kNistPlain.size());
  ASSERT_EQ(velmora_crypto_cipher(1, kNistKey.data(), 32, kNistIv.data(), kNistPlain.data(), len(kNistPlain), out.data()), 0);
  EXPECT_EQ(out, kNistCipher);
  Bytes back(kNistCipher.size());
  ASSERT_EQ(velmora_crypto_cipher(0, kNistKey.data(), 32, kNistIv.data(), kNistCipher.data(), len(kNistCipher), back.data()), 0);
  EXPECT_EQ(back, kNistPlain);
}

TEST(CryptoCipher, PageRoundTripsAndChainsFromTheIv) {
  Bytes page(4096);
  // The bytes vary across the page, so a wrongly chained block would show up as a mismatch.
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<unsigned char>(i * 7 + 3);
  Bytes enc(4096), dec(4096);
  ASSERT_EQ(velmora_crypto_cipher(1, kNistKey.data(), 32, kNistIv.data(), page.data(), 4096, enc.data()), 0);
  EXPECT_NE(enc, page);
  ASSERT_EQ(velmora_crypto_cipher(0, kNistKey.data(), 32, kNistIv.data(), enc.data(), 4096, dec.data()), 0);
  EXPECT_EQ(dec, page);

  // Block 1 is AES(P1 xor IV): the one-block CBC of P1 xor IV with a zero IV.
  Bytes first(16), zero_iv(16, 0), block(16);
  // XORing the first plaintext block with the IV by hand, then encrypting with a zero IV, must
  // reproduce the first ciphertext block. This shows the real IV feeds the first block.
  for (int i = 0; i < 16; ++i) first[static_cast<std::size_t>(i)] = page[static_cast<std::size_t>(i)] ^ kNistIv[static_cast<std::size_t>(i)];
  ASSERT_EQ(velmora_crypto_cipher(1, kNistKey.data(), 32, zero_iv.data(), first.data(), 16, block.data()), 0);
  EXPECT_EQ(block, Bytes(enc.begin(), enc.begin() + 16));

  // In place, as a caller may ask.
  Bytes inplace = page;
  // The same pointer serves as both input and output.
  ASSERT_EQ(velmora_crypto_cipher(1, kNistKey.data(), 32, kNistIv.data(), inplace.data(), 4096, inplace.data()), 0);
  EXPECT_EQ(inplace, enc);
}

TEST(CryptoCipher, ZeroLengthWritesNothing) {
  Bytes in(16, 1), out(16, 0xAB);
  // A zero length succeeds and leaves the output untouched.
  EXPECT_EQ(velmora_crypto_cipher(1, kNistKey.data(), 32, kNistIv.data(), in.data(), 0, out.data()), 0);
  EXPECT_EQ(out, Bytes(16, 0xAB));
}

// The length must be a non-negative multiple of 16, and the key must be 32 bytes. Null input is
// refused even at zero length. ZeroLengthWritesNothing succeeds only because its input was not
// null.
TEST(CryptoCipher, RefusesBadArguments) {
  Bytes in(32, 1), out(32, 0);
  const unsigned char* k = kNistKey.data();
  const unsigned char* iv = kNistIv.data();
  const struct {
    const char* why;
    int mode;
    const unsigned char* key;
    int key_length;
    const unsigned char* iv;
    const unsigned char* input;
    int input_length;
    unsigned char* output;
  } cases[] = {
      {"15 bytes", 1, k, 32, iv, in.data(), 15, out.data()},
      {"17 bytes", 1, k, 32, iv, in.data(), 17, out.data()},
      {"negative length", 1, k, 32, iv, in.data(), -16, out.data()},
      {"16-byte key", 1, k, 16, iv, in.data(), 16, out.data()},
      {"mode 2", 2, k, 32, iv, in.data(), 16, out.data()},
      {"mode -1", -1, k, 32, iv, in.data(), 16, out.data()},
      {"null key", 1, nullptr, 32, iv, in.data(), 16, out.data()},
      {"null iv", 1, k, 32, nullptr, in.data(), 16, out.data()},
      {"null input", 1, k, 32, iv, nullptr, 16, out.data()},
      {"null output", 0, k, 32, iv, in.data(), 16, nullptr},
      {"null input, zero length", 1, k, 32, iv, nullptr, 0, out.data()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmora_crypto_cipher(c.mode, c.key, c.key_length, c.iv, c.input, c.input_length, c.output), 1) << c.why;
  }
  // The output is still all zeros, so none of the refusals wrote anything.
  EXPECT_EQ(out, Bytes(32, 0));
}

// --- threads -------------------------------------------------------------------

// The operations keep no state but the library's algorithm handles, which every
// thread shares: callers at once must each get the single-threaded answer.
TEST(CryptoOps, CallersOnManyThreadsGetTheSameAnswers) {
  // Reference values are computed once on this thread before any worker starts.
  const Bytes key = text("Jefe"), data = text("what do ya want for nothing?"), salt = text("salt");
  Bytes mac_ref(64), kdf_ref(32);
  ASSERT_EQ(velmora_crypto_hmac(2, key.data(), len(key), data.data(), len(data), nullptr, 0, mac_ref.data()), 0);
  ASSERT_EQ(velmora_crypto_kdf(1, key.data(), len(key), salt.data(), len(salt), 50, 32, kdf_ref.data()), 0);
  // Atomic, because all four threads may increment it.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Each iteration has its own buffers, so the threads share only the read-only inputs.
        Bytes mac(64), kdf(32), enc(kNistPlain.size()), dec(kNistCipher.size());
        if (velmora_crypto_hmac(2, key.data(), len(key), data.data(), len(data), nullptr, 0, mac.data()) != 0 ||
            mac != mac_ref) {
          ++wrong;
        }
        if (velmora_crypto_kdf(1, key.data(), len(key), salt.data(), len(salt), 50, 32, kdf.data()) != 0 ||
            kdf != kdf_ref) {
          ++wrong;
        }
        if (velmora_crypto_cipher(1, kNistKey.data(), 32, kNistIv.data(), kNistPlain.data(), len(kNistPlain),
                                  enc.data()) != 0 ||
            enc != kNistCipher) {
          ++wrong;
        }
        if (velmora_crypto_cipher(0, kNistKey.data(), 32, kNistIv.data(), kNistCipher.data(), len(kNistCipher),
                                  dec.data()) != 0 ||
            dec != kNistPlain) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// --- random --------------------------------------------------------------------

TEST(CryptoRandom, FillsExactlyTheBufferAndRefusesBadArguments) {
  std::array<unsigned char, 48> a{}, b{};
  a.fill(0x5A);
  ASSERT_EQ(velmora_crypto_random(a.data(), 32), 0);
  ASSERT_EQ(velmora_crypto_random(b.data(), 32), 0);
  // Two independent 32-byte draws are compared. Equal results would mean the source is not
  // producing fresh bytes.
  EXPECT_NE(std::vector<unsigned char>(a.begin(), a.begin() + 32), std::vector<unsigned char>(b.begin(), b.begin() + 32));
  // Bytes past the requested 32 keep their 0x5A fill.
  EXPECT_TRUE(std::all_of(a.begin() + 32, a.end(), [](unsigned char c) { return c == 0x5A; }));

  std::array<unsigned char, 4> untouched{9, 9, 9, 9};
  // Zero bytes is a successful call that writes nothing. A negative count or a null buffer is
  // refused.
  EXPECT_EQ(velmora_crypto_random(untouched.data(), 0), 0);
  EXPECT_EQ(untouched, (std::array<unsigned char, 4>{9, 9, 9, 9}));
  EXPECT_EQ(velmora_crypto_random(untouched.data(), -1), 1);
  EXPECT_EQ(velmora_crypto_random(nullptr, 4), 1);
}

TEST(CryptoRandom, AFailingGeneratorIsAFailedOperation) {
  std::array<unsigned char, 16> a{};
  // Replaces the generator with one that always reports failure.
  set_random_source([](void*, std::size_t) noexcept { return false; });
  const int failed = velmora_crypto_random(a.data(), 16);
  // Reset straight after the one call and before any check, so no later code runs with the failing
  // source. The second call shows the default source is back.
  set_random_source(nullptr);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(velmora_crypto_random(a.data(), 16), 0);
}

// --- the table and the provider ----------------------------------------------

TEST(CryptoTable, LayoutIsFortyBytesOnBothSides) {
  // sizeof on this side and crypto_table_size() must agree, and the host table's own size field
  // carries the same 40. LayoutMismatchStopsTheProcess shows registration stopping the process
  // when the reported size differs.
  EXPECT_EQ(sizeof(velmora_crypto_table), 40u);
  EXPECT_EQ(crypto_table_size(), 40u);
  const velmora_crypto_table& t = host_crypto_table();
  EXPECT_EQ(t.size, 40u);
  EXPECT_EQ(t.random, &velmora_crypto_random);
  EXPECT_EQ(t.hmac, &velmora_crypto_hmac);
  EXPECT_EQ(t.kdf, &velmora_crypto_kdf);
  EXPECT_EQ(t.cipher, &velmora_crypto_cipher);
}

// Every query here passes a null context and still gets a fixed answer. The HMAC size follows the
// algorithm number, with 0 for any number outside 0 to 2. The name must be printable ASCII without
// spaces.
TEST(CryptoProvider, AnswersTheFixedQuestionsItself) {
  const velmora_provider_entries e = entries();
  EXPECT_FALSE(e.has_activate);
  EXPECT_FALSE(e.has_deactivate);
  const std::string name = e.get_provider_name(nullptr);
  EXPECT_FALSE(name.empty());
  EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F; }));
  EXPECT_STREQ(e.get_cipher(nullptr), "AES-256-CBC");
  EXPECT_EQ(e.get_key_sz(nullptr), 32);
  EXPECT_EQ(e.get_iv_sz(nullptr), 16);
  EXPECT_EQ(e.get_block_sz(nullptr), 16);
  EXPECT_EQ(e.get_hmac_sz(nullptr, 0), 20);
  EXPECT_EQ(e.get_hmac_sz(nullptr, 1), 32);
  EXPECT_EQ(e.get_hmac_sz(nullptr, 2), 64);
  EXPECT_EQ(e.get_hmac_sz(nullptr, 7), 0);
  EXPECT_EQ(e.get_hmac_sz(nullptr, -1), 0);
  EXPECT_EQ(e.fips_status(nullptr), 0);
  EXPECT_STREQ(e.get_provider_version(nullptr), "1");
  EXPECT_EQ(e.add_random(nullptr, "seed", 4), 0);
  void* ctx = nullptr;
  EXPECT_EQ(e.ctx_init(&ctx), 0);
  EXPECT_EQ(e.ctx_free(&ctx), 0);
}

TEST(CryptoProvider, ForwardsToTheRegisteredTableAfterItsOwnChecks) {
  // Makes sure a table is registered, so the forwarded operations have somewhere to go.
  ensure_crypto_registered();
  const velmora_provider_entries e = entries();
  Bytes out(64), in(16, 3);
  const Bytes key(32, 7), iv(16, 1);

  // What SQLCipher gets is what the host computes.
  ASSERT_EQ(e.cipher(nullptr, 1, kNistKey.data(), 32, kNistIv.data(), kNistPlain.data(), 64, out.data()), 0);
  EXPECT_EQ(out, kNistCipher);
  Bytes mac(32), direct(32);
  ASSERT_EQ(e.hmac(nullptr, 1, key.data(), 32, in.data(), 16, nullptr, 0, mac.data()), 0);
  ASSERT_EQ(velmora_crypto_hmac(1, key.data(), 32, in.data(), 16, nullptr, 0, direct.data()), 0);
  EXPECT_EQ(mac, direct);
  Bytes r(8);
  EXPECT_EQ(e.random(nullptr, r.data(), 8), 0);
  Bytes kdf(32);
  EXPECT_EQ(e.kdf(nullptr, 1, key.data(), 32, in.data(), 16, 2, 32, kdf.data()), 0);

  // The provider's own checks come first (stricter than the host's for hmac input).
  EXPECT_EQ(e.random(nullptr, r.data(), -1), 1);
  EXPECT_EQ(e.random(nullptr, nullptr, 8), 1);
  // A null input with zero length is refused here, though velmora_crypto_hmac itself accepts it
  // (EmptyPartsMayBeNullPointers).
  EXPECT_EQ(e.hmac(nullptr, 1, key.data(), 32, nullptr, 0, nullptr, 0, mac.data()), 1);
  EXPECT_EQ(e.hmac(nullptr, 1, key.data(), 32, in.data(), 16, nullptr, 0, nullptr), 1);
  EXPECT_EQ(e.kdf(nullptr, 1, key.data(), 32, in.data(), 16, 2, 32, nullptr), 1);
  EXPECT_EQ(e.cipher(nullptr, 1, nullptr, 32, iv.data(), in.data(), 16, out.data()), 1);
  EXPECT_EQ(e.cipher(nullptr, 1, key.data(), 32, nullptr, in.data(), 16, out.data()), 1);
  EXPECT_EQ(e.cipher(nullptr, 1, key.data(), 32, iv.data(), nullptr, 16, out.data()), 1);
  EXPECT_EQ(e.cipher(nullptr, 1, key.data(), 32, iv.data(), in.data(), 16, nullptr), 1);
  // And the host's refusals come back through it.
  EXPECT_EQ(e.cipher(nullptr, 1, key.data(), 16, iv.data(), in.data(), 16, out.data()), 1);
  EXPECT_EQ(e.hmac(nullptr, 3, key.data(), 32, in.data(), 16, nullptr, 0, mac.data()), 1);
}

// Stands in as a random operation that always reports failure.
int never(void*, int) { return 1; }

// Run in a fresh process: exits 0 when every expectation held.
[[noreturn]] void refusals_keep_nothing() {
  // Runs in a child process, so nothing is registered yet when it starts.
  const velmora_provider_entries e = entries();
  unsigned char buf[8];
  int bad = 0;
  bad += e.random(nullptr, buf, 8) == 1 ? 0 : 1;  // nothing registered yet
  const velmora_crypto_table& t = host_crypto_table();
  // Copies of the host table, each with exactly one defect.
  velmora_crypto_table wrong_size = t;
  wrong_size.size = 39;
  velmora_crypto_table no_random = t, no_hmac = t, no_kdf = t, no_cipher = t;
  no_random.random = nullptr;
  no_hmac.hmac = nullptr;
  no_kdf.kdf = nullptr;
  no_cipher.cipher = nullptr;
  // After each refused registration, random through the provider still fails, which shows a
  // refused table was not kept.
  const velmora_crypto_table* refused[] = {nullptr, &wrong_size, &no_random, &no_hmac, &no_kdf, &no_cipher};
  for (const velmora_crypto_table* p : refused) {
    bad += register_crypto_table(p) == 1 ? 0 : 1;
    bad += e.random(nullptr, buf, 8) == 1 ? 0 : 1;
  }
  // A complete table whose random always fails.
  static velmora_crypto_table failing = host_crypto_table();
  failing.random = never;
  // Registration accepts it because nothing is missing. The next call shows the provider forwards
  // to it.
  bad += register_crypto_table(&failing) == 0 ? 0 : 1;
  bad += e.random(nullptr, buf, 8) == 1 ? 0 : 1;  // forwarded to the failing one
  // A second registration succeeds and takes over, so random now works.
  bad += register_crypto_table(&host_crypto_table()) == 0 ? 0 : 1;
  bad += e.random(nullptr, buf, 8) == 0 ? 0 : 1;
  // Exits with the number of failed checks, so 0 means every check held. _exit ends the child
  // without running atexit handlers or static destructors.
  _exit(bad);
}

// Opens the database (creating it if needed), sets a raw key, creates a table and reads the
// schema. It returns the first failing code. sqlite3_close_v2 is called either way, because open
// can leave a handle even on failure.
int keyed_probe(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db,
                      "PRAGMA key = \"x'0011223344556677889900112233445566778899001122334455667788990011'\";"
                      "CREATE TABLE IF NOT EXISTS t(x); SELECT count(*) FROM sqlite_master;",
                      nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
  return rc;
}

// A keyed open in a fresh process, with or without the registration first. SQLCipher
// starts itself on the first SQLite call and needs random bytes for that, so a
// process that calls SQLite before registering cannot recover: registration comes
// before any database call, as db_open does it.
[[noreturn]] void keyed_open_in_fresh_process(const std::string& dir, bool registered) {
  // The pid in the name gives each child its own file.
  const std::string path = dir + "/keyed-" + std::to_string(::getpid()) + ".db";
  if (registered) ensure_crypto_registered();
  const int rc = keyed_probe(path);
  ::unlink(path.c_str());
  // Exits 0 when the outcome matches the expectation: the keyed open succeeds only in the process
  // that registered first.
  _exit((rc == SQLITE_OK) == registered ? 0 : 1);
}

// With the threadsafe style the child re-runs the test binary, so it starts with no registration
// left over from earlier tests.
TEST(CryptoRegistration, RefusesIncompleteTablesAndKeepsNothing) {
  // A fresh process, so that "nothing kept" can be seen: until a good table is
  // registered every forwarded operation fails.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refusals_keep_nothing(), ::testing::ExitedWithCode(0), "");
}

TEST(CryptoRegistration, KeyedOpenFailsBeforeRegistrationAndWorksAfter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = ::testing::TempDir();
  EXPECT_EXIT(keyed_open_in_fresh_process(dir, false), ::testing::ExitedWithCode(0), "");
  // One child per case, because a process that touched SQLite before registering cannot be reused.
  EXPECT_EXIT(keyed_open_in_fresh_process(dir, true), ::testing::ExitedWithCode(0), "");
}

TEST(CryptoRegistrationDeathTest, LayoutMismatchStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto size48 = []() -> std::uint64_t { return 48; };
  auto accept = [](const velmora_crypto_table*) { return 0; };
  // register_crypto_table_with takes the size getter, the registering function and the table. A
  // reported size of 48 disagrees with 40, so the process dies with the layout message before the
  // table is offered.
  EXPECT_DEATH(register_crypto_table_with(size48, accept, host_crypto_table()), "crypto vtable layout mismatch");
}

TEST(CryptoRegistrationDeathTest, RefusedRegistrationStopsTheProcessWithTheCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto size40 = []() -> std::uint64_t { return 40; };
  auto refuse = [](const velmora_crypto_table*) { return 7; };
  // The size agrees here, but the registering function returns 7. The process dies with a message
  // that carries that code.
  EXPECT_DEATH(register_crypto_table_with(size40, refuse, host_crypto_table()),
               "SQLCipher refused the crypto vtable \\(code 7\\)");
}

TEST(CryptoRegistration, RacingCallersRegisterOnce) {
  std::vector<std::thread> threads;
  // Eight threads call ensure_crypto_registered at the same time.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { ensure_crypto_registered(); });
  for (auto& t : threads) t.join();
  unsigned char buf[4];
  // Afterwards random through the provider succeeds, so a usable table is in place.
  EXPECT_EQ(entries().random(nullptr, buf, 4), 0);
}

}  // namespace
}  // namespace velmora::store
