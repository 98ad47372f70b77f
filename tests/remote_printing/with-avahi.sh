#!/bin/sh
# Runs a command beside a private avahi-daemon in a network namespace of its own, so that
# nothing is ever announced on the machine's real network.
#   with-avahi.sh command [args...]
# The namespace has only its loopback interface. D-Bus, the daemon and the command share
# one mount namespace with a private /run, where the system bus socket lives. The daemons
# are ended by their process ids; the namespace is deleted afterwards.
set -eu
[ $# -ge 1 ] || { echo "usage: $0 command [args...]" >&2; exit 2; }
for tool in ip unshare dbus-daemon avahi-daemon avahi-publish-service avahi-publish-address; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$0: $tool is missing (run scripts/install-deps)" >&2; exit 1; }
done

ns="pictova_avahi_$$"
ip netns add "$ns"
trap 'ip netns del "$ns" 2>/dev/null || true' EXIT
ip -n "$ns" link set lo up

ip netns exec "$ns" unshare -m --propagation private sh -c '
  set -eu
  mount -t tmpfs tmpfs /run
  mkdir -p /run/dbus /run/avahi-daemon
  dbus-daemon --system --fork --print-pid >/run/dbus.pid
  avahi-daemon --no-drop-root --no-chroot --no-rlimits -D
  # Ready once it answers on the bus (about a second).
  tries=0
  until avahi-browse -t -p _pictova-none._tcp >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { echo "avahi-daemon did not start" >&2; exit 1; }
    sleep 0.1
  done
  status=0
  "$@" || status=$?
  kill "$(cat /run/avahi-daemon/pid)" 2>/dev/null || true
  kill "$(cat /run/dbus.pid)" 2>/dev/null || true
  exit "$status"' sh "$@"
