#!/usr/bin/env bash
# Runs the two simulators in the foreground from their shipped configuration: the
# pointing-kernel simulator vexapksim on "kavu.rr://127.0.0.1:12083/" (its two mirror points
# prepared first) and the telescope-interface simulator skopasim on "kavu.rr://127.0.0.1:12081/",
# which forwards every preset it takes to vexapksim. Ctrl-C (or SIGTERM) stops both; when one of
# them ends on its own, the other is stopped too and the script ends with the first one's exit
# code.
#
# Usage: skopa/skopasim/run-simulators.sh [BUILD_DIR]
# The online database is the one the programs use: DORSK_TIREL_DB (or DORSK_TIREL_REDIS) as set.
set -euo pipefail
if [ $# -gt 1 ]; then
    shift
    echo "run-simulators: only a build folder is taken, not: $*" >&2
    echo "usage: skopa/skopasim/run-simulators.sh [BUILD_DIR]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$here/build}}
for program in vexapksim skopasim; do
    if [ ! -x "$build/bin/$program" ]; then
        echo "run-simulators: $build/bin/$program is not built" >&2
        exit 1
    fi
done

resources="$here/skopa/vexapksim/resource:$here/skopa/skopasim/resource"
export SKOPA_RESOURCE_PATH="$resources${SKOPA_RESOURCE_PATH:+:$SKOPA_RESOURCE_PATH}"
export DORSK_CONFIG_PATH="$resources${DORSK_CONFIG_PATH:+:$DORSK_CONFIG_PATH}"

"$here/skopa/vexapksim/prepare.sh" "$build"

pids=()
stop() {
    trap - INT TERM
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2> /dev/null || true
    done
    wait || true
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM

"$build/bin/vexapksim" --config config/vexapksim/config.yaml &
pids+=($!)
"$build/bin/skopasim" --config config/skopasim/config.yaml &
pids+=($!)

status=0
wait -n "${pids[@]}" || status=$?
stop
exit "$status"
