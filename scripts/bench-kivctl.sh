#!/bin/bash
# bench-kivctl.sh - what `kivctl list --json` and `kivctl summary` cost at 256 devices
# against the process start alone (`kivctl --version`), run alternately so that the load
# of a shared host weighs on each the same; medians of the rounds, in milliseconds.
#
#   scripts/bench-kivctl.sh KIVCTL [ROUNDS] [BUSY_THREADS]
#
# BUSY_THREADS busy loops run beside the rounds (0: none). The store is a fresh one in a
# temporary directory, filled through kivctl itself, removed at the end.
set -euo pipefail
kivctl=${1:?usage: bench-kivctl.sh KIVCTL [ROUNDS] [BUSY_THREADS]}
rounds=${2:-40}
busy=${3:-0}

work=$(mktemp -d /tmp/kivctl-bench.XXXXXX)
busy_pids=()
cleanup() {
    for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export Q7_STORE_DIR=$work/store

for i in $(seq 0 255); do
    mac=$(printf '02:00:00:00:%02X:%02X' $((i / 256)) $((i % 256)))
    "$kivctl" -q report signature --mac "$mac" --ip "10.0.$((i / 200)).$((i % 200 + 1))" --state UP \
        --dhcp-hostname "device-$i" >/dev/null
done

for ((t = 0; t < busy; t++)); do
    (while :; do :; done) &
    busy_pids+=($!)
done

# Milliseconds of one run of kivctl with these arguments, from start to exit.
run_ms() {
    local start end
    start=$EPOCHREALTIME
    "$kivctl" "$@" >/dev/null
    end=$EPOCHREALTIME
    echo "($end - $start) * 1000" | bc -l
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/version" ; : >"$work/list" ; : >"$work/summary"
for ((r = 0; r < rounds; r++)); do
    run_ms --version >>"$work/version"
    run_ms list --json >>"$work/list"
    run_ms summary >>"$work/summary"
done
version=$(median <"$work/version")
list=$(median <"$work/list")
summary=$(median <"$work/summary")
printf 'rounds %d, busy threads %d, medians (ms)\n' "$rounds" "$busy"
printf '  kivctl --version     %7.2f\n' "$version"
printf '  kivctl list --json   %7.2f  %.2fx\n' "$list" "$(echo "$list / $version" | bc -l)"
printf '  kivctl summary       %7.2f  %.2fx\n' "$summary" "$(echo "$summary / $version" | bc -l)"
