#!/usr/bin/env bash
# Runs one file of browser tests in a network namespace of its own that has
# only a loopback interface, so neither the server nor Chromium can reach
# anything else; the PID namespace ends every process of the run with it.
#   run-e2e.sh VANTRI_BINARY FRONTEND_DIR ARTIFACT_DIR TEST_FILE
set -euo pipefail
if (($# != 4)); then
  echo "usage: run-e2e.sh VANTRI_BINARY FRONTEND_DIR ARTIFACT_DIR TEST_FILE" >&2
  exit 2
fi
# Artifacts of earlier runs (downloads of several MB) would pile up.
mkdir -p "$3" && find "$3" -mindepth 1 -delete
# A second address on loopback, which the browser does not count as a secure
# origin as it does 127.0.0.1: pages opened on it are plain http pages, as on
# a LAN address. It exists only inside the namespace.
export E2E_HTTP_HOST=10.77.0.1
export VANTRI_BIN="$(realpath "$1")" FRONTEND_DIR="$(realpath "$2")" E2E_ARTIFACTS="$(realpath "$3")"
test_file="$(realpath "$4")"
if [[ ! -x $VANTRI_BIN ]]; then
  echo "run-e2e: no server binary at $VANTRI_BIN" >&2
  exit 1
fi
if [[ ! -d $FRONTEND_DIR/node_modules/playwright-core ]]; then
  echo "run-e2e: playwright-core is missing; run scripts/install-deps" >&2
  exit 1
fi
exec unshare --net --pid --fork --kill-child --mount-proc \
  bash -c 'ip link set lo up && ip addr add "$E2E_HTTP_HOST/32" dev lo &&
    exec node --test --test-concurrency=1 "$0"' "$test_file"
