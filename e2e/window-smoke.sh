#!/usr/bin/env bash
# Opens the real window under Xvfb, waits for the app to start its services (key,
# database, engines) through the command bus, checks the window's title and size,
# and keeps a screenshot. Needs a Secret Service (the test command runs it in one).
set -uo pipefail
cd "$(dirname "$0")/.."
bin="${VELMORA_BIN:-build/velmora}"
out=test-results
mkdir -p "$out"
root=$(mktemp -d /tmp/velmora-window-XXXXXX)
rm -f "$out/window-env.txt"
trap 'rm -rf "$root"' EXIT

LOCALAPPDATA="$root" VELMORA_WEB_CONSOLE=1 VELMORA_OUT="$out" BIN="$bin" \
  timeout 120 xvfb-run -a -s "-screen 0 1280x860x24" bash -c '
    "$BIN" >"$VELMORA_OUT/window.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 120); do
      grep -q "velmora app:" "$VELMORA_OUT/window.log" && break
      kill -0 $pid 2>/dev/null || break
      sleep 0.5
    done
    sleep 1
    import -window root "$VELMORA_OUT/window.png" 2>/dev/null
    # The browser processes must have inherited the profile folder and switch list.
    for child in $(pgrep -P $pid); do
      tr "\0" "\n" </proc/$child/environ | grep "^WEBVIEW2_" >>"$VELMORA_OUT/window-env.txt"
    done
    xwininfo -root -tree >"$VELMORA_OUT/window-tree.txt"
    kill $pid 2>/dev/null
    wait $pid 2>/dev/null
    true
  '
status=0
if ! grep -q "velmora app: ready" "$out/window.log"; then
  echo "window: the app did not start" >&2
  cat "$out/window.log" >&2
  status=1
fi
if ! grep -Eq '"Velmora": \(.*\) +1180x780\+' "$out/window-tree.txt"; then
  echo "window: no 1180x780 window titled Velmora" >&2
  grep -i velmora "$out/window-tree.txt" >&2
  status=1
fi
[ -d "$root/Velmora/webview" ] || { echo "window: no webview folder" >&2; status=1; }
args="--disable-background-networking --disable-component-update --disable-sync --disable-domain-reliability --no-pings --disable-breakpad --disable-client-side-phishing-detection --disable-variations-seed-fetch --disable-default-apps --metrics-recording-only --no-first-run --no-default-browser-check --disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,OptimizationHints,Translate,MediaRouter,DialMediaRouteProvider,CertificateTransparencyComponentUpdater,AutofillServerCommunication"
if ! grep -qxF "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=$args" "$out/window-env.txt" 2>/dev/null ||
   ! grep -qxF "WEBVIEW2_USER_DATA_FOLDER=$root/Velmora/webview" "$out/window-env.txt"; then
  echo "window: the browser processes did not inherit the two environment variables" >&2
  cat "$out/window-env.txt" >&2
  status=1
fi
[ $status -eq 0 ] && echo "window: opened, the app started (screenshot: $out/window.png)"
exit $status
