#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite: native (GoogleTest),
# UI (Vitest), type check, end to end in headless Chromium against the real host,
# the window under Xvfb, the Windows build's native tests and end-to-end tests
# under Wine, and a short fuzz run of the command dispatcher.
# Ends with one line "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
mkdir -p test-results

passed=0
failed=0
summary=()
add() { # name passed failed
  passed=$((passed + $2))
  failed=$((failed + $3))
  summary+=("$(printf '%-12s %5d passed, %d failed' "$1" "$2" "$3")")
}
finish() {
  echo
  printf '%s\n' "${summary[@]}"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit $?
}

# Secret-store tests talk to a real Secret Service in a private D-Bus session.
in_keyring() { scripts/in-keyring.sh "$@"; }

if ! scripts/deps.sh; then add setup 0 1; finish; fi
if ! scripts/build.sh; then add build 0 1; finish; fi

# Native tests.
in_keyring ctest --test-dir build -j "$(nproc)" --output-on-failure --timeout 600 2>&1 | tee test-results/ctest.log
line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' test-results/ctest.log | tail -n 1)
if [ -n "$line" ]; then
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  add native $((total - bad)) "$bad"
else
  add native 0 1
fi

vitest_counts() { # name json-file
  if [ -f "$2" ]; then
    read -r p f < <(node -e 'const r=require(require("path").resolve(process.argv[1]));console.log(r.numPassedTests, r.numFailedTests + (r.success || r.numFailedTests ? 0 : 1))' "$2")
    add "$1" "$p" "$f"
  else
    add "$1" 0 1
  fi
}

# Layers only point down, on both sides.
if node tools/check-layers.mjs; then add layers 1 0; else add layers 0 1; fi

# UI unit tests (and the tools' own).
rm -f test-results/vitest-ui.json
npx vitest run ui tools --reporter=default --reporter=json --outputFile=test-results/vitest-ui.json
vitest_counts ui test-results/vitest-ui.json

# Type check of the whole UI.
if npx tsc --noEmit -p .; then add typecheck 1 0; else add typecheck 0 1; fi

# End to end: the real host in browser mode, driven in headless Chromium.
rm -f test-results/vitest-e2e.json
in_keyring npx vitest run --config e2e/vitest.config.ts --reporter=default --reporter=json --outputFile=test-results/vitest-e2e.json
vitest_counts e2e test-results/vitest-e2e.json

# The real window under Xvfb.
if in_keyring e2e/window-smoke.sh; then add window 1 0; else add window 0 1; fi
if e2e/window-escapes.sh; then add escapes 1 0; else add escapes 0 1; fi

# The Windows build: cross-built with mingw-w64, its native tests under Wine.
scripts/windows.sh 2>&1 | tee test-results/windows.log
win_status=${PIPESTATUS[0]}
win_passed=$(grep -aE '^\[  PASSED  \] [0-9]+ tests?\.' test-results/windows.log | tail -n 1 | sed -E 's/[^0-9]*([0-9]+).*/\1/')
win_failed=$(grep -aE '^\[  FAILED  \] [0-9]+ tests?, listed below' test-results/windows.log | tail -n 1 | sed -E 's/[^0-9]*([0-9]+).*/\1/')
if [ -n "$win_passed" ]; then
  add windows "$win_passed" "${win_failed:-0}"
elif [ -n "$win_failed" ]; then
  add windows 0 "$win_failed"
else
  add windows 0 1  # the build or Wine failed before any test ran
fi
# A failure after the tests (the database written on Windows opened on Linux).
if [ "$win_status" -ne 0 ] && [ -n "$win_passed" ] && [ -z "$win_failed" ]; then add windows-more 0 1; fi

# The Windows engine alone under Wine: started as the host starts it, it refuses
# requests without its key, streams an answer and is gone once ended.
if native/tests/windows/engine_smoke.sh build-win; then add win-engine 1 0; else add win-engine 0 1; fi

# The Windows build in browser mode under Wine, driven by the same end-to-end tests
# (those that do not look at Linux itself).
wine_e2e=(e2e/start-page.e2e.ts e2e/imports.e2e.ts e2e/store.e2e.ts e2e/data-conversations.e2e.ts
  e2e/engine-host.e2e.ts e2e/chat-app.e2e.ts)
rm -f test-results/vitest-e2e-wine.json
if [ -x build-win/velmora.exe ]; then
  VELMORA_BIN="$PWD/e2e/support/wine-velmora.sh" npx vitest run --config e2e/vitest.config.ts "${wine_e2e[@]}" \
    --reporter=default --reporter=json --outputFile=test-results/vitest-e2e-wine.json
fi
vitest_counts wine-e2e test-results/vitest-e2e-wine.json

# Fuzzing the dispatcher with every command (a CI-sized run).
if scripts/fuzz.sh "${VELMORA_FUZZ_SECONDS:-30}"; then add fuzz 1 0; else add fuzz 0 1; fi

finish
