#!/usr/bin/env bash
# Installs what is missing, builds, and runs Velmora: a window when a display
# exists, else browser mode (open the printed address in a browser).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh --target velmora
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ "${1:-}" != "--serve" ]; then
  exec build/velmora "$@"
else
  [ "${1:-}" = "--serve" ] && shift
  exec build/velmora --serve "$@"
fi
