// The primitives over OpenSSL's libcrypto (AES-NI when the processor has it, a
// constant-time path otherwise).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "store/crypto_backend.h"
#include "store/crypto_table.h"

namespace velmora::store::backend {

namespace {

// Maps SQLCipher's algorithm numbers to the digest names that OpenSSL's HMAC parameter takes. Any
// other number gives null, and hmac then fails before it makes a context.
const char* digest_name(int algorithm) {
  switch (algorithm) {
    case VELMORA_CRYPTO_SHA1: return "SHA1";
    case VELMORA_CRYPTO_SHA256: return "SHA256";
    case VELMORA_CRYPTO_SHA512: return "SHA512";
    default: return nullptr;
  }
}

// The same numbering mapped to EVP digests for PBKDF2. An unknown number gives null and pbkdf2
// returns false.
const EVP_MD* digest(int algorithm) {
  switch (algorithm) {
    case VELMORA_CRYPTO_SHA1: return EVP_sha1();
    case VELMORA_CRYPTO_SHA256: return EVP_sha256();
    case VELMORA_CRYPTO_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

// Output sizes in bytes. hmac requires exactly this many bytes written, so the output buffer must
// hold 20, 32 or 64 bytes. The zero for unknown numbers is never reached through hmac, because
// digest_name refuses those first.
std::size_t digest_size(int algorithm) {
  switch (algorithm) {
    case VELMORA_CRYPTO_SHA1: return 20;
    case VELMORA_CRYPTO_SHA256: return 32;
    case VELMORA_CRYPTO_SHA512: return 64;
    default: return 0;
  }
}

// Fetched once: an implementation lookup per page would cost more than the page.
EVP_MAC* hmac_method() {
  // A function-local static is initialised once, even under concurrent first calls. A failed fetch
  // leaves null cached, so every later hmac fails.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

EVP_CIPHER* aes_256_cbc_method() {
  // Cached the same way as the HMAC method; a null here makes every cipher call fail.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

}  // namespace

// Computes one HMAC over input followed by input2, as if they were a single message. An empty part
// is skipped instead of passed to update. The context is freed on every path once it exists.
bool hmac(int algorithm, const unsigned char* key, std::size_t key_length, const unsigned char* input,
          std::size_t input_length, const unsigned char* input2, std::size_t input2_length,
          unsigned char* output) noexcept {
  const char* name = digest_name(algorithm);
  if (name == nullptr) return false;
  EVP_MAC* mac = hmac_method();
  if (mac == nullptr) return false;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) return false;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(name), 0),
      OSSL_PARAM_construct_end(),
  };
  const std::size_t size = digest_size(algorithm);
  std::size_t written = 0;
  // The chain stops at the first failing step. For SHA256, size is 32, and the call succeeds only
  // if final wrote exactly 32 bytes.
  bool ok = EVP_MAC_init(ctx, key, key_length, params) == 1 &&
            (input_length == 0 || EVP_MAC_update(ctx, input, input_length) == 1) &&
            (input2_length == 0 || EVP_MAC_update(ctx, input2, input2_length) == 1) &&
            EVP_MAC_final(ctx, output, &written, size) == 1 && written == size;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

// Hands the work to PKCS5_PBKDF2_HMAC with the chosen digest, narrowing every length and the
// iteration count to int. It returns true only on that call's 1.
bool pbkdf2(int algorithm, const unsigned char* password, std::size_t password_length, const unsigned char* salt,
            std::size_t salt_length, unsigned iterations, std::size_t key_length, unsigned char* output) noexcept {
  const EVP_MD* md = digest(algorithm);
  if (md == nullptr) return false;
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password), static_cast<int>(password_length), salt,
                           static_cast<int>(salt_length), static_cast<int>(iterations), md,
                           static_cast<int>(key_length), output) == 1;
}

// Padding is turned off, so length must be a whole number of 16-byte blocks, and the output is
// exactly as long as the input. A 4096-byte page gives out1 4096 and out2 0.
bool aes_256_cbc(bool encrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* input,
                 std::size_t length, unsigned char* output) noexcept {
  EVP_CIPHER* cipher = aes_256_cbc_method();
  if (cipher == nullptr) return false;
  // The key schedule lives in this context only; freeing it wipes it.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  const int n = static_cast<int>(length);
  int out1 = 0;
  int out2 = 0;
  bool ok = EVP_CipherInit_ex2(ctx, cipher, key, iv, encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, output, &out1, input, n) == 1 &&
            EVP_CipherFinal_ex(ctx, output + out1, &out2) == 1 && out1 + out2 == n;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace velmora::store::backend
