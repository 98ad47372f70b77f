#!/bin/sh
# Runs a command on a private session bus with a private Secret Service (gnome-keyring),
# all inside a temporary folder that is removed afterwards.
#   with-secret-service.sh [--no-login-keyring] command [args...]
# By default the "login" keyring is created and unlocked with a throw-away password; with
# --no-login-keyring the service runs without any keyring, so storing would need a prompt.
# DISPLAY is unset so that nothing can ever open a prompt window.
set -eu

mode=unlocked
if [ "${1:-}" = "--no-login-keyring" ]; then
  mode=absent
  shift
fi
[ $# -ge 1 ] || { echo "usage: $0 [--no-login-keyring] command [args...]" >&2; exit 2; }
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$0: $tool is missing (run scripts/install-deps)" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pictova-secret-service.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"

env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_DATA_HOME -u XDG_CONFIG_HOME \
  -u GNOME_KEYRING_CONTROL \
  HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" PICTOVA_TEST_KEYRING="$mode" \
  dbus-run-session -- sh -c '
    if [ "$PICTOVA_TEST_KEYRING" = unlocked ]; then
      eval "$(printf pictova-test-password | gnome-keyring-daemon --unlock --components=secrets)"
    else
      eval "$(gnome-keyring-daemon --start --components=secrets)"
    fi
    exec "$@"' sh "$@"
