#!/usr/bin/env bash
# Installs what building, running and testing Velmora need, skipping what is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libssl-dev libsecret-1-dev
  nlohmann-json3-dev libcpp-httplib-dev libgtest-dev libbenchmark-dev
  fonts-open-sans
  chromium xvfb xauth x11-utils imagemagick xdotool
  dbus gnome-keyring openssl ca-certificates curl
  pandoc libreoffice-writer-nogui libreoffice-calc-nogui ghostscript groff-base qpdf
)

scripts/apt-install.sh "${packages[@]}"

if ! command -v node >/dev/null; then
  echo "Node.js 20 or newer is needed (node was not found)" >&2
  exit 1
fi

# npm ci only when the lock changed since the last install.
stamp=node_modules/.velmora-lock
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  # Some packages are only sources for the native build: never run install scripts.
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
