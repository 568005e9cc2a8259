#!/usr/bin/env bash
# Builds the velmora executable (and the native tests) into build/, and the engine into build/engine.
set -euo pipefail
cd "$(dirname "$0")/.."
type="${VELMORA_BUILD_TYPE:-RelWithDebInfo}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$type" -DVELMORA_WERROR=ON >/dev/null
cmake --build build -j "$(nproc)" "$@"
# llama-server and its libraries in build/engine (cached after the first build).
scripts/engine.sh build
