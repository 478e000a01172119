#!/usr/bin/env bash
# The main job: the telescope-interface server skopanimbe in the foreground, from its shipped
# configuration, on the embedded online database (DORSK_TIREL_DB, by default
# ~/.local/state/dorsk/tirel.db). Ctrl-C stops it. It listens on every interface, port 12081.
#   bash scripts/run.sh [server] [OPTIONS]   the server; OPTIONS are the server's own
#                                            (bash scripts/run.sh -c my.yaml, ... --help)
#   bash scripts/run.sh simulators           the pointing-kernel and telescope-interface
#                                            simulators, from their shipped configuration
# Files named by relative paths in OPTIONS are looked up after the shipped resources in the
# folder the script is called from. It runs what scripts/build.sh built and builds nothing itself.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
caller=$(pwd)
usage="usage: bash scripts/run.sh [server] [options of the server] | bash scripts/run.sh simulators"

what=server
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    what=$1
    shift
fi

need() {
    if [ ! -x "$build/bin/$1" ]; then
        echo "run: $build/bin/$1 is not built (build with: bash scripts/build.sh)" >&2
        exit 1
    fi
}

# The programs look relative names up in these folders; the caller's folder comes after the
# shipped resources, so that "-c my.yaml" finds the caller's file and the shipped names stay.
search_path() {
    echo "$1:$caller${2:+:$2}"
}

case "$what" in
server)
    need skopanimbe
    resources="$here/skopa/skopanimbe/resource"
    SKOPA_RESOURCE_PATH=$(search_path "$resources" "${SKOPA_RESOURCE_PATH:-}")
    DORSK_CONFIG_PATH=$(search_path "$resources" "${DORSK_CONFIG_PATH:-}")
    export SKOPA_RESOURCE_PATH DORSK_CONFIG_PATH
    ;;
simulators)
    if [ $# -gt 0 ]; then
        # Two programs run from their shipped configuration: an option would be for one of them.
        echo "run: the simulators take no options here (given: $*): both run from their" \
             "shipped configuration; to pass options, start $build/bin/vexapksim or" \
             "$build/bin/skopasim yourself" >&2
        exit 2
    fi
    if [ ! -f "$here/skopa/skopasim/run-simulators.sh" ]; then
        echo "run: the simulators are not in this tree yet" >&2
        exit 1
    fi
    ;;
*)
    echo "run: unknown job '$what'" >&2
    echo "$usage" >&2
    exit 2
    ;;
esac

# Log files of the programs' default logging land in a folder of the build, not in the tree.
mkdir -p "$build/run"
cd "$build/run"
if [ "$what" = server ]; then
    exec "$build/bin/skopanimbe" "$@"
fi
exec bash "$here/skopa/skopasim/run-simulators.sh" "$build"
