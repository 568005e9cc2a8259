#!/usr/bin/env bash
# Builds the libFuzzer targets (native/fuzz/*_fuzz.cpp) with clang and runs each
# for the given number of seconds (default 300). The dispatcher fuzzer works in a
# scratch app-data root; afterwards nothing may exist beside that root.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_FUZZ=ON -DVELMORA_APP=OFF -DVELMORA_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)"

scratch=$(mktemp -d /tmp/velmora-fuzzrun-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
status=0
for src in native/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  mkdir -p "$scratch/corpus-$name"
  echo "== $name ($seconds s)"
  # Whole allocation stacks in reports: the fast unwinder stops at the C library, which
  # hides who allocated a leaked block.
  if ! ASAN_OPTIONS="${ASAN_OPTIONS:-fast_unwind_on_malloc=0:malloc_context_size=40}" \
      VELMORA_FUZZ_DIR="$scratch/sandbox" build-fuzz/native/"$name" "$scratch/corpus-$name" \
      -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$scratch/" >"$scratch/$name.log" 2>&1; then
    tail -n 40 "$scratch/$name.log"
    mkdir -p test-results && cp "$scratch"/crash-* "$scratch"/timeout-* "$scratch"/oom-* test-results/ 2>/dev/null || true
    echo "fuzz: $name failed (reproducer in test-results/)" >&2
    status=1
  else
    grep -E "^Done|stat::number_of_executed_units" "$scratch/$name.log" | head -n 1
  fi
done

# The dispatcher's root is $scratch/sandbox/Velmora; nothing may have appeared beside it.
if [ -d "$scratch/sandbox" ]; then
  extra=$(find "$scratch/sandbox" -mindepth 1 -maxdepth 1 ! -name Velmora)
  if [ -n "$extra" ]; then
    echo "fuzz: files appeared outside the app data root:" >&2
    echo "$extra" >&2
    status=1
  fi
fi
[ $status -eq 0 ] && echo "fuzz: no crash, nothing outside the root"
exit $status
