#!/bin/bash
# bench-kivctl.sh - what `kivctl list --json` and `kivctl summary` cost at 256 devices
# against the process start alone (`kivctl --version`), run alternately so that the load
# of a shared host weighs on each the same; medians of the rounds, in milliseconds.
#
#   scripts/bench-kivctl.sh KIVCTL [ROUNDS] [BUSY_THREADS] [OTHER_KIVCTL]
#
# BUSY_THREADS busy loops run beside the rounds (0: none). OTHER_KIVCTL (another build,
# say of the commit before) runs the same three in each round too, on the same store, so
# the two builds are compared under the same load. The store is a fresh one in a
# temporary directory, filled through KIVCTL itself, removed at the end.
set -euo pipefail
kivctl=${1:?usage: bench-kivctl.sh KIVCTL [ROUNDS] [BUSY_THREADS]}
rounds=${2:-40}
busy=${3:-0}
other=${4:-}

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
: >"$work/other.version" ; : >"$work/other.list" ; : >"$work/other.summary"
for ((r = 0; r < rounds; r++)); do
    run_ms --version >>"$work/version"
    run_ms list --json >>"$work/list"
    run_ms summary >>"$work/summary"
    if [[ -n $other ]]; then
        kivctl=$other run_ms --version >>"$work/other.version"
        kivctl=$other run_ms list --json >>"$work/other.list"
        kivctl=$other run_ms summary >>"$work/other.summary"
    fi
done

# The medians of one build's rounds, each against its own --version.
report() {
    local name=$1 prefix=$2 version list summary
    version=$(median <"$work/${prefix}version")
    list=$(median <"$work/${prefix}list")
    summary=$(median <"$work/${prefix}summary")
    printf '%s\n' "$name"
    printf '  kivctl --version     %7.2f\n' "$version"
    printf '  kivctl list --json   %7.2f  %.2fx\n' "$list" "$(echo "$list / $version" | bc -l)"
    printf '  kivctl summary       %7.2f  %.2fx\n' "$summary" "$(echo "$summary / $version" | bc -l)"
}
printf 'rounds %d, busy threads %d, medians (ms)\n' "$rounds" "$busy"
report "$1" ""
if [[ -n $other ]]; then report "$other" "other."; fi
