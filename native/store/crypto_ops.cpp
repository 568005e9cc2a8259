// The host's four operations as SQLCipher sees them: argument checks, the fault
// hook and the random source here, once for every platform; the hashing, key
// derivation and cipher come from the platform's crypto library (crypto_backend.h).
#include "store/crypto_ops.h"

#include <atomic>
#include <cstddef>

#include "platform/system.h"
#include "store/crypto_backend.h"

namespace velmora::store {

namespace {

constexpr int kOk = 0;
constexpr int kFail = 1;

// Stands in for a null pointer of length zero: the libraries want real pointers.
const unsigned char kEmpty[1] = {0};

bool known_hash(int algorithm) {
  return algorithm == VELMORA_CRYPTO_SHA1 || algorithm == VELMORA_CRYPTO_SHA256 ||
         algorithm == VELMORA_CRYPTO_SHA512;
}

// A part given as (pointer, length): a negative length, or a null pointer with a
// length, is refused; a null pointer of length zero is an empty part.
bool part_ok(const void* p, int length) { return length >= 0 && (p != nullptr || length == 0); }

const unsigned char* or_empty(const unsigned char* p) { return p != nullptr ? p : kEmpty; }

std::size_t size(int length) { return static_cast<std::size_t>(length); }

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
  if (!known_hash(algorithm) || output == nullptr) return kFail;
  if (!part_ok(key, key_length) || !part_ok(input, input_length) || !part_ok(input2, input2_length)) return kFail;
  return backend::hmac(algorithm, or_empty(key), size(key_length), or_empty(input), size(input_length),
                       or_empty(input2), size(input2_length), output)
             ? kOk
             : kFail;
}

extern "C" int velmora_crypto_kdf(int algorithm, const unsigned char* password, int password_length,
                                  const unsigned char* salt, int salt_length, int iterations, int key_length,
                                  unsigned char* output) noexcept {
  if (faulted()) return kFail;
  if (!known_hash(algorithm) || output == nullptr || iterations <= 0 || key_length <= 0) return kFail;
  if (!part_ok(password, password_length) || !part_ok(salt, salt_length)) return kFail;
  return backend::pbkdf2(algorithm, or_empty(password), size(password_length), or_empty(salt), size(salt_length),
                         static_cast<unsigned>(iterations), size(key_length), output)
             ? kOk
             : kFail;
}

extern "C" int velmora_crypto_cipher(int mode, const unsigned char* key, int key_length, const unsigned char* iv,
                                     const unsigned char* input, int input_length, unsigned char* output) noexcept {
  if (faulted()) return kFail;
  if (mode != VELMORA_CRYPTO_ENCRYPT && mode != VELMORA_CRYPTO_DECRYPT) return kFail;
  if (key == nullptr || iv == nullptr || input == nullptr || output == nullptr) return kFail;
  if (key_length != 32 || input_length < 0 || input_length % 16 != 0) return kFail;
  if (input_length == 0) return kOk;
  return backend::aes_256_cbc(mode == VELMORA_CRYPTO_ENCRYPT, key, iv, input, size(input_length), output) ? kOk
                                                                                                          : kFail;
}

const velmora_crypto_table& host_crypto_table() {
  static const velmora_crypto_table table = {
      VELMORA_CRYPTO_TABLE_SIZE, velmora_crypto_random, velmora_crypto_hmac, velmora_crypto_kdf,
      velmora_crypto_cipher,
  };
  return table;
}

void secure_zero(void* p, std::size_t n) noexcept {
  if (p == nullptr || n == 0) return;
  // Writes through a volatile pointer are side effects the compiler must keep,
  // even when the buffer is freed right after.
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

}  // namespace velmora::store
