#!/usr/bin/env bash
# The Windows build: installs the mingw-w64 cross compiler, Wine and the
# GoogleTest sources when missing, cross-builds into build-win/ and runs the
# Windows test program under Wine in a private prefix (build-win/wineprefix),
# with the network tests' HTTPS server (Node) running beside it.
# Exits non-zero when the build or any test fails. Extra arguments go to the
# test program (e.g. --gtest_filter=WinFiles.*).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build nlohmann-json3-dev mingw-w64 g++-mingw-w64-x86-64-posix wine64 wine googletest)
scripts/apt-install.sh "${packages[@]}"

build=build-win
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/native/windows/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORA_TESTS=ON -DVELMORA_APP=OFF -DVELMORA_GUI=OFF
fi
cmake --build "$build" -j1 --target velmora_tests

# A prefix of our own: nothing of the user's ~/.wine is read or changed, no menu
# entries or file associations are made, and no Mono or Gecko install is offered.
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1
  wineserver --wait
fi

# The network tests' HTTPS server, on this side of Wine, with certificates made
# for this run; the prefix trusts this run's test CA.
net="$PWD/$build/net-test"
host=$(cat "$build/net-test-host.txt")
native/tests/windows/net/make_pki.sh "$net" "$host"
VELMORA_TEST_HOST="$host" node native/tests/windows/net/server.mjs "$net" "$net/ports.json" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -f "$net/ports.json" ] && break; sleep 0.1; done
[ -f "$net/ports.json" ] || { echo "the network test server did not start" >&2; exit 1; }
wine "$build/velmora_trust_test_ca.exe" "$(winepath -w "$net/ca.pem")"
export VELMORA_NET_TEST_PORTS="$(cat "$net/ports.json")"

log="$build/velmora_tests.log"
status=0
wine "$build/velmora_tests.exe" --gtest_color=no "$@" >"$log" 2>&1 || status=$?
wineserver --wait || true
# GoogleTest's summary: the counts and every failed test.
sed -n '/^\[==========\] .* ran\./,$p' "$log" | tr -d '\r'
if [ "$status" -ne 0 ]; then
  # Where each failure was found.
  grep -a -E ': Failure$' "$log" | tr -d '\r' | sort | uniq | head -40 || true
  [ -s "$log" ] && ! grep -q '^\[==========\] .* ran\.' "$log" && tail -20 "$log"
  echo "Windows tests failed (exit $status); full output in $log" >&2
fi
exit "$status"
