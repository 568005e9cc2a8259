// The host's four crypto operations behind the SQLCipher provider, over the
// platform's crypto library (OpenSSL's libcrypto on Linux, CNG on Windows), with
// random bytes from the platform layer.
#pragma once

#include <cstddef>

#include "store/crypto_table.h"

namespace velmora::store {

// Each returns 0 on success and 1 on any failure, never throws, keeps no state
// and may run on any thread. Arguments as in the crypto table.
extern "C" {
int velmora_crypto_random(void* buffer, int length) noexcept;
int velmora_crypto_hmac(int algorithm, const unsigned char* key, int key_length, const unsigned char* input,
                        int input_length, const unsigned char* input2, int input2_length,
                        unsigned char* output) noexcept;
int velmora_crypto_kdf(int algorithm, const unsigned char* password, int password_length, const unsigned char* salt,
                       int salt_length, int iterations, int key_length, unsigned char* output) noexcept;
int velmora_crypto_cipher(int mode, const unsigned char* key, int key_length, const unsigned char* iv,
                          const unsigned char* input, int input_length, unsigned char* output) noexcept;
}

// Where the random operation takes its bytes: the platform's generator, or a
// source a test puts in its place (a generator failing on cue); null restores it.
using RandomSource = bool (*)(void* out, std::size_t n) noexcept;
void set_random_source(RandomSource source) noexcept;

// Asked before every operation; true makes that operation fail. Null (the default)
// asks nothing. For the endurance figures: the provider failing at the n-th call.
using FaultHook = bool (*)() noexcept;
void set_fault_hook(FaultHook hook) noexcept;

// The table that carries them: one constant record with static lifetime.
const velmora_crypto_table& host_crypto_table();

// Overwrites `n` bytes with zeros in a way the compiler cannot drop.
void secure_zero(void* p, std::size_t n) noexcept;

}  // namespace velmora::store
