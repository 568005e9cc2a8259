// The provider's operations as SQLCipher uses them per 4096-byte page: AES-256-CBC
// both ways and the HMAC-SHA512 page tag, plus the same cipher through one reused
// OpenSSL context (what `openssl speed -evp aes-256-cbc` measures) for the ratio.
// bench/store_cipher_vs_openssl.sh prints the comparison with `openssl speed`.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "store/crypto_ops.h"

namespace {

using velmora::store::velmora_crypto_cipher;
using velmora::store::velmora_crypto_hmac;

constexpr int kPage = 4096;

void BM_ProviderPageEncrypt(benchmark::State& state) {
  std::vector<unsigned char> key(32, 7), iv(16, 3), in(kPage, 1), out(kPage);
  for (auto _ : state) {
    if (velmora_crypto_cipher(1, key.data(), 32, iv.data(), in.data(), kPage, out.data()) != 0) state.SkipWithError("cipher failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_ProviderPageEncrypt);

void BM_ProviderPageDecrypt(benchmark::State& state) {
  std::vector<unsigned char> key(32, 7), iv(16, 3), in(kPage, 1), out(kPage);
  for (auto _ : state) {
    if (velmora_crypto_cipher(0, key.data(), 32, iv.data(), in.data(), kPage, out.data()) != 0) state.SkipWithError("cipher failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_ProviderPageDecrypt);

void BM_ProviderPageHmacSha512(benchmark::State& state) {
  std::vector<unsigned char> key(64, 9), in(kPage, 1), pgno(4, 2), out(64);
  for (auto _ : state) {
    if (velmora_crypto_hmac(2, key.data(), 64, in.data(), kPage, pgno.data(), 4, out.data()) != 0) state.SkipWithError("hmac failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_ProviderPageHmacSha512);

// One context set up once and reused: no per-call key schedule or allocation.
void BM_OpenSslReusedContextEncrypt(benchmark::State& state) {
  std::vector<unsigned char> key(32, 7), iv(16, 3), in(kPage, 1), out(kPage);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), kPage);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_OpenSslReusedContextEncrypt);

}  // namespace

BENCHMARK_MAIN();
