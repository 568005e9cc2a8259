#!/usr/bin/env bash
# Installs what is missing, builds, and runs Velmora: a window when a display
# exists, else browser mode (open the printed address in a browser).
# With --windows: the Windows build in browser mode under Wine, in its own prefix.
#
# The key to the encrypted chats lives in the system keyring (a Secret Service).
# Where none answers (a server, a container, SSH, a desktop without a keyring
# daemon), Velmora gets its own: gnome-keyring in a D-Bus session of its own, its
# keyring file in your data folder ($XDG_DATA_HOME/velmora-keyring, private to you)
# and locked with a passphrase you choose at the first run and type at later runs.
# The passphrase is read from the terminal (or standard input when that is not a
# terminal), never from an argument or the environment, and is never written down.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

windows=false
if [ "${1:-}" = "--windows" ]; then
  windows=true
  shift
  scripts/windows.sh --build-only
  build=build-win
else
  scripts/build.sh --target velmora
  build=build
fi

args=("$@")
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ "${1:-}" != "--serve" ] && ! $windows; then
  app=(build/velmora "${args[@]}")
else
  [ "${1:-}" = "--serve" ] && args=("${args[@]:1}")
  app=(build/velmora --serve "${args[@]}")
fi

# A development build downloads its models from the development publisher's own
# HTTPS host on this machine (loopback only, with a test certificate authority the
# app is told to trust). A release build has no site folder and reaches its publisher.
site=$build/publisher/site
if [ -d "$site" ]; then
  port=$(node -e 'process.stdout.write(String(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).port))' "$build/publisher/publisher.json")
  log="${XDG_STATE_HOME:-$HOME/.local/state}/velmora-dist-host.log"
  mkdir -p "$(dirname "$log")"
  node tools/dist-host/dist-host.mjs --site "$site" --tls "$build/publisher/tls" --port "$port" >"$log" 2>&1 &
  dist_host=$!
  trap 'kill "$dist_host" 2>/dev/null' EXIT
  for _ in $(seq 100); do
    grep -q "listening" "$log" 2>/dev/null && break
    kill -0 "$dist_host" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q "listening" "$log" 2>/dev/null; then
    echo "The model host on port $port did not start (see $log); setup will say it cannot reach it." >&2
  fi
  export SSL_CERT_FILE="$PWD/$build/publisher/tls/ca-bundle.pem"
fi

if $windows; then
  # The prefix's machine roots trust the development publisher's CA (Windows checks
  # certificates against the system store), and the Credential Manager keeps the key.
  source scripts/wine-env.sh "$build"
  if [ -d "$site" ]; then wine "$build/velmora_trust_test_ca.exe" "$(winepath -w "$build/publisher/tls/ca-cert.pem")"; fi
  set +e
  wine "$build/velmora.exe" --no-open "${args[@]}"
  exit $?
fi

# Whether a Secret Service runs on the session bus, or can be started there.
secret_service_answers() {
  local names
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && return 0
  names=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListActivatableNames 2>/dev/null) || return 1
  grep -q '"org.freedesktop.secrets"' <<<"$names"
}

if secret_service_answers; then
  set +e
  "${app[@]}"
  exit $?
fi

data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
keyring_home="$data_home/velmora-keyring"
umask 077
mkdir -p "$keyring_home"
chmod 700 "$keyring_home"

passphrase=""
if [ -f "$keyring_home/keyrings/login.keyring" ]; then
  echo "No keyring is running here, so Velmora opens its own ($keyring_home)." >&2
  if [ -t 0 ]; then
    read -r -s -p "Passphrase of Velmora's keyring: " passphrase
    echo >&2
  else
    IFS= read -r passphrase || true
  fi
else
  echo "No keyring is running here, so Velmora makes its own in $keyring_home." >&2
  echo "It keeps the key to your encrypted chats, locked with a passphrase you choose now" >&2
  echo "and type each time you start Velmora this way. Without it the chats cannot be opened." >&2
  if [ -t 0 ]; then
    read -r -s -p "Choose a passphrase: " passphrase
    echo >&2
    read -r -s -p "Type it again: " again
    echo >&2
    if [ "$passphrase" != "$again" ]; then
      echo "The two passphrases differ. Nothing was made; run scripts/run.sh again." >&2
      exit 2
    fi
    unset again
  else
    IFS= read -r passphrase || true
  fi
fi
if [ -z "$passphrase" ]; then
  echo "A passphrase is needed: it is what keeps the key to your chats locked." >&2
  exit 2
fi

export VELMORA_KEYRING_DIR="$keyring_home"
# The passphrase reaches the keyring daemon through a pipe only; the app itself gets
# no standard input.
set +e
printf '%s' "$passphrase" | dbus-run-session -- bash -c '
  set -u
  XDG_DATA_HOME="$VELMORA_KEYRING_DIR" gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 4
  # The daemon owns its name shortly after it forks; the app must not start a second one.
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
    sleep 0.1
  done
  locked=$(dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/aliases/default \
    org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null)
  if ! grep -q "boolean false" <<<"$locked"; then
    echo "That passphrase does not open Velmora'\''s keyring in $VELMORA_KEYRING_DIR." >&2
    echo "Nothing was opened or changed. Run scripts/run.sh again with the passphrase you chose." >&2
    exit 3
  fi
  exec "$@" </dev/null' bash "${app[@]}"
status=$?
unset passphrase
exit $status
