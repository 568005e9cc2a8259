#include "store/crypto_ops.h"

#include <atomic>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstddef>

#include "platform/system.h"

namespace velmora::store {

namespace {

constexpr int kOk = 0;
constexpr int kFail = 1;

// Stands in for a null pointer of length zero: OpenSSL wants real pointers.
const unsigned char kEmpty[1] = {0};

const char* digest_name(int algorithm) {
  switch (algorithm) {
    case VELMORA_CRYPTO_SHA1: return "SHA1";
    case VELMORA_CRYPTO_SHA256: return "SHA256";
    case VELMORA_CRYPTO_SHA512: return "SHA512";
    default: return nullptr;
  }
}

const EVP_MD* digest(int algorithm) {
  switch (algorithm) {
    case VELMORA_CRYPTO_SHA1: return EVP_sha1();
    case VELMORA_CRYPTO_SHA256: return EVP_sha256();
    case VELMORA_CRYPTO_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

std::size_t digest_size(int algorithm) {
  switch (algorithm) {
    case VELMORA_CRYPTO_SHA1: return 20;
    case VELMORA_CRYPTO_SHA256: return 32;
    case VELMORA_CRYPTO_SHA512: return 64;
    default: return 0;
  }
}

// A part given as (pointer, length): a negative length, or a null pointer with a
// length, is refused; a null pointer of length zero is an empty part.
bool part_ok(const void* p, int length) { return length >= 0 && (p != nullptr || length == 0); }

const unsigned char* or_empty(const unsigned char* p) { return p != nullptr ? p : kEmpty; }

// Fetched once: an implementation lookup per page would cost more than the page.
EVP_MAC* hmac_method() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

EVP_CIPHER* aes_256_cbc() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

}  // namespace

std::atomic<RandomSource> g_random{nullptr};
std::atomic<FaultHook> g_fault{nullptr};

void set_random_source(RandomSource source) noexcept { g_random.store(source); }
void set_fault_hook(FaultHook hook) noexcept { g_fault.store(hook); }

namespace {
bool faulted() noexcept {
  const FaultHook hook = g_fault.load(std::memory_order_relaxed);
  return hook != nullptr && hook();
}
}  // namespace

// A generator that fails is a failed operation: SQLCipher turns it into an error
// of the statement that needed the bytes, and the process goes on.
extern "C" int velmora_crypto_random(void* buffer, int length) noexcept {
  if (faulted()) return kFail;
  if (length < 0 || buffer == nullptr) return kFail;
  if (length == 0) return kOk;
  RandomSource source = g_random.load();
  if (source == nullptr) source = &platform::try_random_bytes;
  return source(buffer, static_cast<std::size_t>(length)) ? kOk : kFail;
}

extern "C" int velmora_crypto_hmac(int algorithm, const unsigned char* key, int key_length,
                                   const unsigned char* input, int input_length, const unsigned char* input2,
                                   int input2_length, unsigned char* output) noexcept {
  if (faulted()) return kFail;
  const char* name = digest_name(algorithm);
  if (name == nullptr || output == nullptr) return kFail;
  if (!part_ok(key, key_length) || !part_ok(input, input_length) || !part_ok(input2, input2_length)) return kFail;
  EVP_MAC* mac = hmac_method();
  if (mac == nullptr) return kFail;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) return kFail;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(name), 0),
      OSSL_PARAM_construct_end(),
  };
  const std::size_t size = digest_size(algorithm);
  std::size_t written = 0;
  bool ok = EVP_MAC_init(ctx, or_empty(key), static_cast<std::size_t>(key_length), params) == 1 &&
            (input_length == 0 || EVP_MAC_update(ctx, input, static_cast<std::size_t>(input_length)) == 1) &&
            (input2_length == 0 || EVP_MAC_update(ctx, input2, static_cast<std::size_t>(input2_length)) == 1) &&
            EVP_MAC_final(ctx, output, &written, size) == 1 && written == size;
  EVP_MAC_CTX_free(ctx);
  return ok ? kOk : kFail;
}

extern "C" int velmora_crypto_kdf(int algorithm, const unsigned char* password, int password_length,
                                  const unsigned char* salt, int salt_length, int iterations, int key_length,
                                  unsigned char* output) noexcept {
  if (faulted()) return kFail;
  const EVP_MD* md = digest(algorithm);
  if (md == nullptr || output == nullptr || iterations <= 0 || key_length <= 0) return kFail;
  if (!part_ok(password, password_length) || !part_ok(salt, salt_length)) return kFail;
  int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(or_empty(password)), password_length, or_empty(salt),
                             salt_length, iterations, md, key_length, output);
  return ok == 1 ? kOk : kFail;
}

extern "C" int velmora_crypto_cipher(int mode, const unsigned char* key, int key_length, const unsigned char* iv,
                                     const unsigned char* input, int input_length, unsigned char* output) noexcept {
  if (faulted()) return kFail;
  if (mode != VELMORA_CRYPTO_ENCRYPT && mode != VELMORA_CRYPTO_DECRYPT) return kFail;
  if (key == nullptr || iv == nullptr || input == nullptr || output == nullptr) return kFail;
  if (key_length != 32 || input_length < 0 || input_length % 16 != 0) return kFail;
  if (input_length == 0) return kOk;
  EVP_CIPHER* cipher = aes_256_cbc();
  if (cipher == nullptr) return kFail;
  // The key schedule lives in this context only; freeing it wipes it.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return kFail;
  int out1 = 0;
  int out2 = 0;
  bool ok = EVP_CipherInit_ex2(ctx, cipher, key, iv, mode == VELMORA_CRYPTO_ENCRYPT ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, output, &out1, input, input_length) == 1 &&
            EVP_CipherFinal_ex(ctx, output + out1, &out2) == 1 && out1 + out2 == input_length;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? kOk : kFail;
}

const velmora_crypto_table& host_crypto_table() {
  static const velmora_crypto_table table = {
      VELMORA_CRYPTO_TABLE_SIZE, velmora_crypto_random, velmora_crypto_hmac, velmora_crypto_kdf,
      velmora_crypto_cipher,
  };
  return table;
}

void secure_zero(void* p, std::size_t n) noexcept {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

}  // namespace velmora::store
