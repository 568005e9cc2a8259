#!/usr/bin/env bash
# In the real window under Xvfb: every navigation away from the app (more than 200
# distinct tries), every pop-up and new-window link is refused, and the app still
# has exactly one window.
set -uo pipefail
cd "$(dirname "$0")/.."
bin="${VELMORA_BIN:-build/velmora}"
out=test-results
mkdir -p "$out"
root=$(mktemp -d /tmp/velmora-escapes-XXXXXX)
trap 'rm -rf "$root"' EXIT

LOCALAPPDATA="$root" VELMORA_WEB_CONSOLE=1 VELMORA_OUT="$out" BIN="$bin" \
  timeout 200 xvfb-run -a -s "-screen 0 1280x860x24" bash -c '
    "$BIN" --page escape-check >"$VELMORA_OUT/escapes.log" 2>&1 &
    pid=$!
    for _ in $(seq 1 300); do
      grep -q "velmora escape check:" "$VELMORA_OUT/escapes.log" && break
      kill -0 $pid 2>/dev/null || break
      sleep 0.5
    done
    sleep 1
    xwininfo -root -tree >"$VELMORA_OUT/escapes-tree.txt"
    import -window root "$VELMORA_OUT/escapes.png" 2>/dev/null
    kill $pid 2>/dev/null
    wait $pid 2>/dev/null
    true
  '
status=0
if ! grep -q "velmora escape check: all refused" "$out/escapes.log"; then
  echo "escapes: not every escape was refused" >&2
  grep "velmora escape check" "$out/escapes.log" >&2 || cat "$out/escapes.log" >&2
  status=1
fi
tries=$(grep -c 'escape check line: ' "$out/escapes.log")
if [ "$tries" -lt 200 ]; then
  echo "escapes: only $tries tries were made (at least 200 expected)" >&2
  status=1
fi
windows=$(grep -cE '"Velmora": \(' "$out/escapes-tree.txt")
if [ "$windows" -ne 1 ]; then
  echo "escapes: expected one Velmora window, found $windows" >&2
  status=1
fi
[ $status -eq 0 ] && echo "escapes: $(grep -c 'escape check line: refused' "$out/escapes.log") tries refused, one window"
exit $status
