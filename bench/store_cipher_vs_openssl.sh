#!/usr/bin/env bash
# Page cipher throughput of the store's crypto provider (4096-byte pages, a fresh
# key schedule per call, as SQLCipher calls it) against `openssl speed -evp
# aes-256-cbc` on the same page size. Prints figures; never fails on a number.
#   bench/store_cipher_vs_openssl.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
bin="$build/native/store_crypto_bench"
[ -x "$bin" ] || cmake --build "$build" --target store_crypto_bench >/dev/null

json=$("$bin" --benchmark_format=json --benchmark_min_time=1 2>/dev/null)
mbs() { # benchmark name -> MB/s (10^6 bytes)
  node -e 'const r=JSON.parse(require("fs").readFileSync(0,"utf8"));const b=r.benchmarks.find(x=>x.name===process.argv[1]);console.log((b.bytes_per_second/1e6).toFixed(1))' "$1" <<<"$json"
}
enc=$(mbs BM_ProviderPageEncrypt)
dec=$(mbs BM_ProviderPageDecrypt)
mac=$(mbs BM_ProviderPageHmacSha512)
reused=$(mbs BM_OpenSslReusedContextEncrypt)

# The machine-readable "+F:" line gives bytes per second.
speed=$(openssl speed -evp aes-256-cbc -bytes 4096 -seconds 3 -mr 2>/dev/null | awk -F: '/^\+F:/ {printf "%.1f", $4 / 1e6; exit}')

printf 'provider AES-256-CBC encrypt, 4096-byte pages   %8s MB/s\n' "$enc"
printf 'provider AES-256-CBC decrypt, 4096-byte pages   %8s MB/s\n' "$dec"
printf 'provider HMAC-SHA512 page tag                   %8s MB/s\n' "$mac"
printf 'OpenSSL EVP, one reused context (same process)  %8s MB/s\n' "$reused"
printf 'openssl speed -evp aes-256-cbc -bytes 4096      %8s MB/s\n' "$speed"
node -e 'const [e,s]=process.argv.slice(1).map(Number);console.log(`provider encrypt / openssl speed: ${(e/s).toFixed(2)}`)' "$enc" "$speed"
