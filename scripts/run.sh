#!/usr/bin/env bash
# The main job: the telescope-interface server skopanimbe in the foreground, from its shipped
# configuration, on the embedded online database (DORSK_TIREL_DB, by default
# ~/.local/state/dorsk/tirel.db). Ctrl-C stops it. It listens on every interface, port 12081.
#   bash scripts/run.sh              the server
#   bash scripts/run.sh simulators   the pointing-kernel and telescope-interface simulators
# It runs what scripts/build.sh built and builds nothing itself.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
what=${1:-server}

need() {
    if [ ! -x "$build/bin/$1" ]; then
        echo "run: $build/bin/$1 is not built (build with: bash scripts/build.sh)" >&2
        exit 1
    fi
}

# Log files of the programs' default logging land in a folder of the build, not in the tree.
mkdir -p "$build/run"
cd "$build/run"

case "$what" in
server)
    need skopanimbe
    resources="$here/skopa/skopanimbe/resource"
    export SKOPA_RESOURCE_PATH="$resources${SKOPA_RESOURCE_PATH:+:$SKOPA_RESOURCE_PATH}"
    export DORSK_CONFIG_PATH="$resources${DORSK_CONFIG_PATH:+:$DORSK_CONFIG_PATH}"
    exec "$build/bin/skopanimbe" "${@:2}"
    ;;
simulators)
    if [ ! -f "$here/skopa/skopasim/run-simulators.sh" ]; then
        echo "run: the simulators are not in this tree yet" >&2
        exit 1
    fi
    exec bash "$here/skopa/skopasim/run-simulators.sh" "$build" "${@:2}"
    ;;
*)
    echo "usage: bash scripts/run.sh [server|simulators] [options of the program]" >&2
    exit 2
    ;;
esac
