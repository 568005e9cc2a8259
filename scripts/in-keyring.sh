#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, so
# the app's secret store talks to a real Secret Service that holds nothing of yours.
#   scripts/in-keyring.sh <command> [args...]
set -uo pipefail
exec dbus-run-session -- bash -c '
  keyring_home=$(mktemp -d)
  echo -n velmora-test | XDG_DATA_HOME="$keyring_home" gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # Wait for the daemon to own its name, or the first call would start a second one.
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
    sleep 0.1
  done
  "$@"; rc=$?
  rm -rf "$keyring_home"
  exit $rc' bash "$@"
