#!/usr/bin/env bash
# Runs a command in a private network of its own: a new network namespace whose loopback
# interface also carries 198.51.100.7, 10.0.0.7 and 2001:db8::7, so that tests can serve a
# "public" address and a private one without touching the machine's network.
#
#   with-private-network.sh [--hosts FILE] [--ca FILE] [--] COMMAND [ARG...]
#
# --hosts and --ca also give the command a mount namespace in which FILE replaces
# /etc/hosts, and the system's CA bundle plus FILE replaces /etc/ssl/certs/ca-certificates.crt.
# Root gets plain namespaces; anyone else a user namespace mapped to root.
set -euo pipefail

hosts="" ca="" inside=0
while [ $# -gt 0 ]; do
  case "$1" in
    --hosts) hosts=$(realpath "$2"); shift 2 ;;
    --ca) ca=$(realpath "$2"); shift 2 ;;
    --inside) inside=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: $0 [--hosts FILE] [--ca FILE] [--] COMMAND [ARG...]" >&2
  exit 2
fi

if [ "$inside" -eq 0 ]; then
  flags=(-n)
  if [ -n "$hosts" ] || [ -n "$ca" ]; then flags+=(-m --propagation private); fi
  if [ "$(id -u)" -ne 0 ]; then flags+=(-r); fi
  args=()
  if [ -n "$hosts" ]; then args+=(--hosts "$hosts"); fi
  if [ -n "$ca" ]; then args+=(--ca "$ca"); fi
  exec unshare "${flags[@]}" "$0" --inside "${args[@]}" -- "$@"
fi

ip link set lo up
ip addr add 198.51.100.7/32 dev lo
ip addr add 10.0.0.7/32 dev lo
ip -6 addr add 2001:db8::7/128 dev lo nodad

scratch=""
cleanup() { if [ -n "$scratch" ]; then rm -rf "$scratch"; fi; }
trap cleanup EXIT
if [ -n "$hosts" ]; then mount --bind "$hosts" /etc/hosts; fi
if [ -n "$ca" ]; then
  scratch=$(mktemp -d)
  cat /etc/ssl/certs/ca-certificates.crt "$ca" > "$scratch/ca-certificates.crt"
  mount --bind "$scratch/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt
fi
"$@"
