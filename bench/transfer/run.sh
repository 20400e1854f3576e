#!/usr/bin/env bash
# Runs the transfer bench in a network namespace of its own that has only a
# loopback interface; the PID namespace ends every process of the run with it.
#   run.sh VANTRI_BINARY WORK_DIR [run.mjs options]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
vantri="$(realpath "$1")"
work="$(realpath -m "$2")"
shift 2
mkdir -p "$work"
# The bench page, built from the engine's modules.
(cd "$root/frontend" && HARNESS_OUT="$work/harness" node_modules/.bin/vite build --config ../bench/transfer/vite.config.js)
exec unshare --net --pid --fork --kill-child --mount-proc \
  bash -c 'ip link set lo up && exec node "$0" "$@"' "$here/run.mjs" \
  --vantri "$vantri" --harness "$work/harness" --work "$work" "$@"
