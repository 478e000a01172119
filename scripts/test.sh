#!/usr/bin/env bash
# Runs every test of the build in ${BUILD_DIR:-build}. Services that tests need are started
# here on free loopback ports and stopped afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
jobs=${JOBS:-$(nproc)}

cleanup() { :; }
trap 'cleanup' EXIT
for svc in "$here"/scripts/test-services.d/*.sh; do
    [ -e "$svc" ] || continue
    # shellcheck source=/dev/null
    source "$svc"
done

ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 "$@"
