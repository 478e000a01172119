#!/usr/bin/env bash
# System calls and context switches per command with 16 in flight, of the client process and of
# the process that answers, on each road of bench_skopanimbe (raw ZeroMQ, the blocking and
# asynchronous clients' middleware against a bare server, the server skopanimbe), counted with
# perf stat attached to both processes while the road runs.
#   bench/support/syscalls.sh [commands (20000)]
# Needs perf with the raw_syscalls tracepoints (Debian's linux-perf). Benchmarks are found in
# ${BUILD_DIR:-build}/bin; the poller spin is taken from KAVU_POLLER_SPIN_US.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${BUILD_DIR:-$here/build}/bin
commands=${1:-20000}
[ -x "$bin/bench_skopanimbe" ] || { echo "$bin/bench_skopanimbe is not built" >&2; exit 1; }
command -v perf > /dev/null || { echo "perf is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/in"
"$bin/bench_skopanimbe" profile "$commands" < "$work/in" > "$work/out" 2> "$work/err" &
bench=$!
exec 3> "$work/in"

# The next line of the benchmark's output that starts with $1 (bounded wait).
next_line() {
    for _ in $(seq 600); do
        line=$(grep "^$1" "$work/out" | tail -n 1 || true)
        if [ -n "$line" ] && [ "$line" != "${seen:-}" ]; then
            seen=$line
            echo "$line"
            return 0
        fi
        sleep 0.1
    done
    echo "syscalls: the benchmark did not print $1" >&2
    cat "$work/err" >&2
    exit 1
}

# Counts of event $2 for pid $3 in perf's output file $1.
count() {
    awk -v event="$2" '$2 == event { gsub(",", "", $1); print $1 }' "$1"
}

printf "%-9s %22s %22s\n" road "client calls / switches" "server calls / switches"
for road in raw bare program; do
    read -r _ name client peer < <(next_line "PROFILE $road")
    for pid in "$client" "$peer"; do
        perf stat -e raw_syscalls:sys_enter,context-switches -p "$pid" -o "$work/perf.$pid" &
        echo $! > "$work/perf.$pid.pid"
    done
    sleep 0.5 # perf attaches
    echo go >&3
    next_line "DONE $road" > /dev/null
    for pid in "$client" "$peer"; do
        kill -INT "$(cat "$work/perf.$pid.pid")"
        wait "$(cat "$work/perf.$pid.pid")" || true
    done
    per() { awk -v n="$1" -v c="$commands" 'BEGIN { printf "%.1f", n / c }'; }
    printf "%-9s %14s / %-6s %14s / %-6s\n" "$name" \
        "$(per "$(count "$work/perf.$client" raw_syscalls:sys_enter)")" \
        "$(per "$(count "$work/perf.$client" context-switches)")" \
        "$(per "$(count "$work/perf.$peer" raw_syscalls:sys_enter)")" \
        "$(per "$(count "$work/perf.$peer" context-switches)")"
    echo go >&3
done
exec 3>&-
wait "$bench"
