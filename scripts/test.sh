#!/usr/bin/env bash
# Runs every test of the build in ${BUILD_DIR:-build}; arguments go to ctest (-R, -L, ...).
# It may come first on a fresh machine: it installs what is missing and builds before it tests. A
# generated build is brought up to date by cmake, which rebuilds only what changed (nothing, right
# after scripts/build.sh); a missing one, or one asked for with CMAKE_ARGS or BUILD_TYPE, is
# configured and built by scripts/build.sh.
# Services that tests need are started by the scripts in scripts/test-services.d/ (on free
# loopback ports) and stopped again on exit. Each of those scripts is sourced; it exports what the
# tests need to find the service and appends the name of its stop function to the array
# skopa_cleanup.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
jobs=${JOBS:-$(nproc)}

bash "$here/scripts/install-deps.sh"
generated=false
if [ -f "$build/Makefile" ] || [ -f "$build/build.ninja" ]; then generated=true; fi
if $generated && [ -z "${CMAKE_ARGS:-}${BUILD_TYPE:-}" ]; then
    cmake --build "$build" -j "$jobs"
else
    JOBS=$jobs bash "$here/scripts/build.sh"
fi

# The tests listen and connect on loopback only. As root, the run takes a network of its own
# (SKOPA_TEST_NETNS=0: the machine's): no other program takes its ports, and the demonstration's
# fixed topic port is kept out of the ports the system hands out by itself, so that no test's
# connection or free port can hold it.
if [ "${SKOPA_TEST_NETNS:-}" = "" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null &&
    command -v ip >/dev/null && unshare -n true 2>/dev/null; then
    export SKOPA_TEST_NETNS=1
    exec unshare -n -- bash -c 'ip link set lo up &&
        { sysctl -qw net.ipv4.ip_local_reserved_ports=58000 || true; } &&
        exec bash "$0" "$@"' "$here/scripts/test.sh" "$@"
fi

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
