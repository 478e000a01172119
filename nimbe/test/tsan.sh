#!/usr/bin/env bash
# Builds the middleware, its templates and the interface bindings made on them with
# ThreadSanitizer in their own build folder (${TSAN_BUILD_DIR:-build-tsan}) and runs their test
# programs; arguments go to each program
# (--gtest_filter=...). Run it with
# KAVU_POLLER_SPIN_US set to check the spinning poller too.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${TSAN_BUILD_DIR:-$here/build-tsan}
jobs=${JOBS:-4}
flags="-fsanitize=thread -O1 -g"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DSKOPA_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
    ${CMAKE_ARGS:-} > /dev/null
targets=(test_kavu_frames test_kavu_middleware test_kavu_server_input test_kavu_sender kavu_test_peer
    test_kavu_server_ledger test_kavu_server_departures kavu_load
    test_nimbe_foundations test_nimbe_rr_client rr_test_server test_nimbe_publisher
    pub_test_subscriber test_nimbe_pubsub_base test_nimbe_kavu_subscriber sub_test_publisher
    test_nimbe_queued_subscriber test_nimbe_mrv_store
    test_braskinsif_clients braskinsif_test_peer test_stolp_binding stolp_test_peer
    test_vexapkif_binding vexapkif_test_peer test_skopasimif_binding skopasimif_test_peer
    test_fenno)
cmake --build "$build" -j "$jobs" --target "${targets[@]}" > "$build/tsan-build.log" ||
    { tail -40 "$build/tsan-build.log"; exit 1; }
# A report fails the test program that made it (exit code 66), child processes included.
# The bindings are loaded by name: the sanitizer's dlopen does not search the programs' own
# library path, so the build's library folder is named here.
export LD_LIBRARY_PATH="$build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export TSAN_OPTIONS="suppressions=$here/nimbe/test/tsan.supp second_deadlock_stack=1 exitcode=66 ${TSAN_OPTIONS:-}"
failed=()
for target in "${targets[@]}"; do
    [[ $target == test_* ]] || continue
    echo "== $target"
    if ! "$build/bin/$target" "$@" > "$build/$target.tsan.log" 2>&1; then
        failed+=("$target")
        grep -E "WARNING: ThreadSanitizer|FAILED|SUMMARY" "$build/$target.tsan.log" | head -20 || true
    fi
done
if ((${#failed[@]})); then
    echo "failed under ThreadSanitizer: ${failed[*]} (logs: $build/<test>.tsan.log)"
    exit 1
fi
echo "all middleware and binding tests clean under ThreadSanitizer"
