#!/usr/bin/env bash
# Prepares the online database for vexapksim: creates the two points that mirror its published
# positions (lists of two doubles, [alt, az] in radians), which must exist before it starts.
# Points that exist already are left as they are, so the step may run before every start.
#
# Usage: skopa/vexapksim/prepare.sh [BUILD_DIR]
# The store is the one the programs use: DORSK_TIREL_DB (or DORSK_TIREL_REDIS) as set.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$here/build}}
tool="$build/bin/dorsktirel"
if [ ! -x "$tool" ]; then
    echo "prepare: $tool is not built" >&2
    exit 1
fi
for point in dorsk.tirel:///vexa/skopa/brask/target_observed_altaz \
             dorsk.tirel:///vexa/skopa/brask/current_observed_altaz; do
    if "$tool" get "$point" > /dev/null 2>&1; then
        echo "prepare: $point exists"
    else
        "$tool" create "$point" vector_double
        echo "prepare: $point created"
    fi
done
