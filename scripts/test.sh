#!/usr/bin/env bash
# Runs every test of the build in ${BUILD_DIR:-build}. Services that tests need are started by the
# scripts in scripts/test-services.d/ (on free loopback ports) and stopped again on exit. Each of
# those scripts is sourced; it exports what the tests need to find the service and appends the
# name of its stop function to the array skopa_cleanup.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
jobs=${JOBS:-$(nproc)}

skopa_cleanup=()
run_cleanup() {
    for fn in "${skopa_cleanup[@]}"; do "$fn" || true; done
}
trap run_cleanup EXIT
for svc in "$here"/scripts/test-services.d/*.sh; do
    [ -e "$svc" ] || continue
    # shellcheck source=/dev/null
    source "$svc"
done

ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 "$@"
