#!/usr/bin/env bash
# The main job: for now, the middleware round-trip benchmark, once it is built. It runs what
# scripts/build.sh built and builds nothing itself.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
if [ -x "$build/bin/bench_kavu_roundtrip" ]; then
    "$build/bin/bench_kavu_roundtrip"
else
    echo "run: nothing to run yet (no program is built; build with: bash scripts/build.sh)"
fi
