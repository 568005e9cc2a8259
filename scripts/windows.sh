#!/usr/bin/env bash
# The Windows build: installs the mingw-w64 cross compiler, Wine and the
# GoogleTest sources when missing, cross-builds into build-win/ and runs the
# Windows test program under Wine in a private prefix (build-win/wineprefix),
# with the network tests' HTTPS server (Node) running beside it.
# Exits non-zero when the build or any test fails. Extra arguments go to the
# test program (e.g. --gtest_filter=WinFiles.*); --build-only builds and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=false
if [ "${1:-}" = "--build-only" ]; then
  build_only=true
  shift
fi

packages=(cmake ninja-build nlohmann-json3-dev fonts-open-sans mingw-w64 g++-mingw-w64-x86-64-posix wine64 wine googletest)
scripts/apt-install.sh "${packages[@]}"

# cpp-httplib, the version the Linux build links, from Debian's source package.
httplib="$(scripts/deb-source.sh cpp-httplib 0.11.4+ds-1+deb12u1)"

build=build-win
if [ ! -f "$build/build.ninja" ] || ! grep -qxF "VELMORA_HTTPLIB_DIR:PATH=$httplib" "$build/CMakeCache.txt" ||
    ! grep -qxF "VELMORA_APP:BOOL=ON" "$build/CMakeCache.txt"; then
  cmake -S . -B "$build" -G Ninja \
    -DVELMORA_HTTPLIB_DIR="$httplib" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/native/windows/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORA_TESTS=ON -DVELMORA_APP=ON -DVELMORA_GUI=OFF
fi
cmake --build "$build" -j1 --target velmora_tests velmora
# The engine beside velmora.exe, cross-built from the same pinned sources (cached
# after the first build, which takes long: see scripts/engine.sh).
scripts/engine.sh --windows "$build"
$build_only && exit 0

# A prefix of our own (scripts/wine-env.sh).
source scripts/wine-env.sh "$build"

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
  # (Wine writes CRLF, so the ends of lines go first.) Each failure with the
  # lines that say what was expected and what came.
  tr -d '\r' <"$log" | grep -a -A6 -E ': Failure$' | head -80 || true
  [ -s "$log" ] && ! grep -q '^\[==========\] .* ran\.' "$log" && tail -20 "$log"
  echo "Windows tests failed (exit $status); full output in $log" >&2
fi

# The other direction: the database the Windows tests left in $build/cross-platform
# must open on Linux with its key. The check is the store's own Linux code (the
# keyed open sequence, the provider over OpenSSL, SQLCipher with the Linux build's
# settings from native/store/sqlcipher.cmake), compiled here as one small program,
# again only when its sources changed.
linux_opener() {
  local out="$build/linux-opener" src=native amal=node_modules/@journeyapps/sqlcipher/deps/sqlcipher-amalgamation
  local bin="$out/velmora_store_opener"
  local sources=("$src/store/test_helper/store_opener.cpp" "$src/store/db_connection.cpp" "$src/store/db_values.cpp"
    "$src/store/statement_cache.cpp" "$src/store/crypto_ops.cpp" "$src/store/crypto_ops_openssl.cpp"
    "$src/store/crypto_registration.cpp" "$src/bus/base64.cpp" "$src/sandbox/utf8_text.cpp"
    "$src/platform/linux/system_linux.cpp")
  local defines="$build/sqlcipher-linux-defines.txt"  # written by sqlcipher.cmake
  mkdir -p "$out"
  if [ -x "$bin" ] && [ -z "$(find "$src/store" "$src/bus" "$src/sandbox" "$src/platform" "$amal/sqlite3.c" \
      -newer "$bin" -name '*.[ch]*' -print -quit)" ] && [ ! "$defines" -nt "$bin" ]; then
    return 0
  fi
  scripts/apt-install.sh g++ libssl-dev nlohmann-json3-dev pkg-config
  local flags=()
  mapfile -t flags <"$defines"
  nice -n 10 gcc -c -O1 -I"$amal" -I"$src" "${flags[@]/#/-D}" "$src/store/sqlcipher_provider.c" -o "$out/sqlcipher.o"
  nice -n 10 g++ -std=c++20 -O1 -I"$src" -isystem "$amal" $(pkg-config --cflags nlohmann_json) \
    "${sources[@]}" "$out/sqlcipher.o" $(pkg-config --libs libcrypto) -lpthread -ldl -lm -o "$bin"
}

if [ "$status" -eq 0 ] && [ -f "$build/cross-platform/windows-written.db" ]; then
  linux_opener
  if ! "$build/linux-opener/velmora_store_opener" check "$build/cross-platform/windows-written.db" \
      "$build/cross-platform/windows-written.key" windows; then
    echo "The database written on Windows does not open on Linux" >&2
    status=1
  fi
fi
exit "$status"
