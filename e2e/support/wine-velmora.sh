#!/usr/bin/env bash
# velmora.exe under Wine, called by the end-to-end tests in place of build/velmora
# (VELMORA_BIN): the app data folder they give in LOCALAPPDATA, in Windows form,
# through the launcher (Wine would put its own prefix's folder there), the prefix
# scripts/windows.sh made, and no browser opened.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-win"
source "$root/scripts/wine-env.sh" "$build"
VELMORA_E2E_LOCALAPPDATA="$(winepath -w "${LOCALAPPDATA:?}")"
export VELMORA_E2E_LOCALAPPDATA
exec wine "$build/velmora_e2e_launcher.exe" "$(winepath -w "$build/velmora.exe")" --no-open "$@"
