#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs the dispatcher fuzzer for the
# given number of seconds (default 300). Afterwards nothing may exist outside the
# scratch app-data root it was given.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_FUZZ=ON -DVELMORA_APP=OFF -DVELMORA_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target dispatcher_fuzz

scratch=$(mktemp -d /tmp/velmora-fuzzrun-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/corpus"
VELMORA_FUZZ_DIR="$scratch/sandbox" build-fuzz/native/dispatcher_fuzz "$scratch/corpus" \
  -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 2>&1 | tail -n 12

# The sandbox root is $scratch/sandbox/Velmora; nothing may have appeared beside it.
extra=$(find "$scratch/sandbox" -mindepth 1 -maxdepth 1 ! -name Velmora)
if [ -n "$extra" ]; then
  echo "fuzz: files appeared outside the app data root:" >&2
  echo "$extra" >&2
  exit 1
fi
echo "fuzz: no crash, nothing outside the root"
