#!/usr/bin/env bash
# The Windows engine under Wine, end to end: <build dir>/engine/llama-server.exe is started the
# way the host starts it (loopback port, the key in LLAMA_API_KEY, the host's fixed flags) with
# the generated chat model, must refuse requests without the key, must stream a chat answer to
# the end, and must be gone after it is terminated.
# Usage: native/tests/windows/engine_smoke.sh <build dir>     (scripts/engine.sh --windows fills it)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../../.." && pwd)"
BUILD_DIR="${1:?usage: engine_smoke.sh <build dir>}"
BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
ENGINE_DIR="$BUILD_DIR/engine"
SERVER="$ENGINE_DIR/llama-server.exe"
HEALTH_DEADLINE_S=180

fail() {
  echo "engine smoke: FAILED: $*" >&2
  if [[ -s "${LOG:-}" ]]; then
    echo "--- last lines of the engine log:" >&2
    tail -n 25 "$LOG" | tr -d '\r' >&2
  fi
  exit 1
}

[[ -f "$SERVER" ]] || fail "$SERVER is missing (scripts/engine.sh --windows builds it)"
command -v curl >/dev/null || fail "curl is missing"

# The build's own prefix, as scripts/windows.sh makes it; never the user's ~/.wine.
source "$ROOT/scripts/wine-env.sh" "$BUILD_DIR"

# Unix processes of llama-server.exe that belong to this prefix (other prefixes are not ours).
prefix_engines() {
  local dir pid
  for dir in /proc/[0-9]*; do
    pid="${dir#/proc/}"
    { tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null | grep -qi 'llama-server\.exe' || continue
    { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    echo "$pid"
  done
}

WORK="$(mktemp -d)"
LOG="$WORK/engine.log"
WINE_PID=""
cleanup() {
  if [[ -n "$WINE_PID" ]] && kill -0 "$WINE_PID" 2>/dev/null; then
    wine taskkill /F /IM llama-server.exe >/dev/null 2>&1 || true
    for _ in $(seq 50); do kill -0 "$WINE_PID" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$WINE_PID" 2>/dev/null && kill -KILL "$WINE_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

[[ -z "$(prefix_engines)" ]] || fail "a llama-server.exe already runs in $WINEPREFIX"

node "$ROOT/tools/test-models.mjs" "$WORK/models" >/dev/null || fail "the test models could not be written"
MODEL="$(winepath -w "$WORK/models/chat.gguf" 2>/dev/null)"
[[ -n "$MODEL" ]] || fail "winepath could not name the model file"

PORT="$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });')"
KEY="$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')"
[[ ${#KEY} -eq 64 ]] || fail "no API key"

# The host's fixed arguments; the key only in the environment, never on the command line,
# and no other LLAMA_ variable of the caller's (the host removes them too).
start_ms=$(date +%s%3N)
(
  cd "$ENGINE_DIR"
  for name in $(compgen -e); do [[ "${name^^}" == LLAMA_* ]] && unset "$name"; done
  LLAMA_API_KEY="$KEY" exec wine "$SERVER" --host 127.0.0.1 --port "$PORT" --no-webui --offline \
    --no-log-prefix --log-verbosity 4 -c 512 -t 1 -tb 1 -m "$MODEL" --no-mmproj
) >"$LOG" 2>&1 </dev/null &
WINE_PID=$!

status_of() {  # <path> [curl options...]: the HTTP status, 000 when nothing answered
  local path="$1"
  shift
  curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@" "http://127.0.0.1:$PORT$path" || true
}

while :; do
  kill -0 "$WINE_PID" 2>/dev/null || fail "the engine ended during start-up"
  [[ "$(status_of /health)" == 200 ]] && break
  (( $(date +%s%3N) - start_ms < HEALTH_DEADLINE_S * 1000 )) || fail "no healthy engine within ${HEALTH_DEADLINE_S} s"
  sleep 0.1
done
health_ms=$(( $(date +%s%3N) - start_ms ))

# Every path but /health needs the key; a wrong key is refused like a missing one.
CHAT_BODY='{"messages":[{"role":"user","content":"Say something."}],"stream":true,"max_tokens":12}'
WRONG_KEY="${KEY%?}$([[ "${KEY: -1}" == 0 ]] && echo 1 || echo 0)"
for check in "GET /props" "POST /v1/chat/completions" "POST /v1/chat/completions wrong-key"; do
  read -r method path wrong <<<"$check"
  args=(-X "$method")
  [[ "$method" == POST ]] && args+=(-H 'Content-Type: application/json' --data "$CHAT_BODY")
  [[ -n "$wrong" ]] && args+=(-H "Authorization: Bearer $WRONG_KEY")
  got="$(status_of "$path" "${args[@]}")"
  [[ "$got" == 401 ]] || fail "$check: status $got, expected 401"
done
got="$(status_of /props -H "Authorization: Bearer $KEY")"
[[ "$got" == 200 ]] || fail "/props with the key: status $got"

# A streamed answer: content tokens, then the end marker.
got="$(curl -sN -o "$WORK/stream.txt" -w '%{http_code}' --max-time 120 -H "Authorization: Bearer $KEY" \
  -H 'Content-Type: application/json' --data "$CHAT_BODY" "http://127.0.0.1:$PORT/v1/chat/completions" || true)"
[[ "$got" == 200 ]] || fail "the chat completion answered status $got: $(head -c 300 "$WORK/stream.txt")"
stream="$(node -e '
  const lines = require("fs").readFileSync(process.argv[1], "utf8").split(/\r?\n/).filter((l) => l.startsWith("data: "));
  let tokens = 0;
  for (const l of lines.slice(0, -1)) {
    const chunk = JSON.parse(l.slice(6));
    if (chunk.error) { console.log("error " + JSON.stringify(chunk.error)); process.exit(0); }
    if (chunk.choices?.[0]?.delta?.content) tokens++;
  }
  console.log(lines.at(-1) === "data: [DONE]" ? "done " + tokens : "open " + tokens);
' "$WORK/stream.txt")" || fail "the stream is not server-sent JSON events: $(head -c 300 "$WORK/stream.txt")"
read -r end tokens <<<"$stream"
[[ "$end" == done ]] || fail "the stream did not end with [DONE] ($stream)"
(( tokens > 0 )) || fail "the stream ended without a token"

# The CPU backend the engine kept: named by its log when it says so, else the one
# ggml-cpu-*.dll Wine has mapped into the process (the others were unloaded after scoring).
backend="$(tr -d '\r' <"$LOG" | sed -n 's/.*loaded CPU backend from //p' | head -n1)"
if [[ -n "$backend" ]]; then
  backend="$(basename "${backend//\\//}")"
else
  backend="$(for pid in $(prefix_engines); do
    { grep -o 'ggml-cpu-[A-Za-z0-9_-]*\.dll' "/proc/$pid/maps"; } 2>/dev/null || true
  done | sort -u)"
fi
[[ -n "$backend" ]] || fail "no CPU backend is loaded"
[[ "$backend" != *$'\n'* ]] || fail "more than one CPU backend is loaded: $(echo $backend)"
[[ -f "$ENGINE_DIR/$backend" ]] || fail "the loaded CPU backend $backend is not one the engine folder ships"
variant="${backend#ggml-cpu-}"
variant="${variant%.dll}"

# Terminated as the host does it (TerminateProcess), the process must be gone.
wine taskkill /F /IM llama-server.exe >/dev/null 2>&1 || fail "taskkill could not end the engine"
for _ in $(seq 100); do kill -0 "$WINE_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$WINE_PID" 2>/dev/null || [[ -n "$(prefix_engines)" ]]; then
  wineserver -k || true
  fail "llama-server.exe still runs 10 s after it was terminated"
fi
WINE_PID=""

echo "engine smoke: ok (${health_ms} ms to health, $tokens tokens, CPU backend $variant)"
