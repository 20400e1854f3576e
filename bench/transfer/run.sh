#!/usr/bin/env bash
# Runs the transfer bench in a network namespace of its own: loopback, and a
# pair of virtual interfaces joined to each other, one with an address of the
# 10.x range that exists only inside the namespace, so that a page can be opened on a plain http origin (the
# browser counts 127.0.0.1 as a secure one). Nothing leaves the namespace;
# the PID namespace ends every process of the run with it.
#   run.sh VANTRI_BINARY WORK_DIR [run.mjs options]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
vantri="$(realpath "$1")"
work="$(realpath -m "$2")"
shift 2
mkdir -p "$work"
exec unshare --net --pid --fork --kill-child --mount-proc \
  bash -c 'ip link set lo up &&
    ip link add vantri0 type veth peer name vantri1 &&
    ip link set vantri1 up && ip addr add 10.77.0.1/24 dev vantri0 && ip link set vantri0 up &&
    ip route add default dev vantri0 &&
    exec node "$0" "$@"' "$here/run.mjs" \
  --vantri "$vantri" --work "$work" --http-host 10.77.0.1 "$@"
