#!/usr/bin/env bash
# Command latency in one run: the middleware round trip and the request/reply client
# (bench_nimbe_rr), the blocking client and the server command (bench_skopanimbe), each against
# raw ZeroMQ, with the poller spin off and on, on all cores and pinned to two (taskset -c 0,1).
# Every benchmark prints p50, the rate with 16 in flight, CPU seconds per 10,000 requests and
# the figures at one request every 10 ms, then its ratios to raw ZeroMQ.
#   bench/support/latency.sh [spin budget in us (500)] [requests (10000)] [at 10 ms (200)]
# Benchmarks are found in ${BUILD_DIR:-build}/bin.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${BUILD_DIR:-$here/build}/bin
spin=${1:-500}
requests=${2:-10000}
slow=${3:-200}
for program in bench_nimbe_rr bench_skopanimbe; do
    [ -x "$bin/$program" ] || { echo "$bin/$program is not built" >&2; exit 1; }
done
for cores in all 0,1; do
    pin=()
    if [ "$cores" != all ]; then
        pin=(taskset -c "$cores")
    fi
    for budget in 0 "$spin"; do
        echo "=== cores: $cores, poller spin: $([ "$budget" = 0 ] && echo off || echo "$budget us")"
        KAVU_POLLER_SPIN_US=$budget "${pin[@]}" "$bin/bench_nimbe_rr" "$requests" 0 "$slow"
        KAVU_POLLER_SPIN_US=$budget "${pin[@]}" "$bin/bench_skopanimbe" "$((requests / 2))" "$slow"
    done
done
