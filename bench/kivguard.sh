#!/usr/bin/env bash
# kivguard's figures, in network namespaces of its own (k27b<pid>-*; needs root):
#   1. from a block in the store to the kernel dropping the device's packets: the time from
#      `kiv_update_pause_list` committing (kivctl block returning) to the device's MAC in
#      the firewall's set, and the same for allow; median and 99th percentile of RUNS each;
#   2. the daemon's cost at 256 devices with 64 rules of 4 devices each and 256 elements
#      in each counter set: CPU time per second and resident memory, over SECONDS, with
#      the store idle and with another process committing a change every 50 ms.
#   bench/kivguard.sh [BUILD_DIR] [RUNS] [SECONDS]     (defaults: build 100 20)
# KIVGUARD_ARGS: more options for kivguard (e.g. "--interval 100").
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-100}
seconds=${3:-20}
kivguard=$build/tools/kivguard/kivguard
kivctl=$build/tools/kivctl/kivctl
q7ctl=$build/platform/q7/q7ctl
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 77; }
gw=k27b$$-gw
work=$(mktemp -d)
export Q7_STORE_DIR=$work/store
guard_pid=""
writer_pid=""
cleanup() {
    set +e
    [ -n "$writer_pid" ] && kill "$writer_pid" 2>/dev/null
    [ -n "$guard_pid" ] && kill "$guard_pid" 2>/dev/null
    wait 2>/dev/null
    ip netns del "$gw" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$gw"

now_ns() { date +%s%N; }
in_set() { ip netns exec "$gw" nft list set inet kivguard blocked | grep -qi "$1"; }
percentiles() {  # milliseconds, one a line, on stdin: "median p99 max"
    sort -n | awk '{v[NR]=$1} END {m=v[int((NR+1)/2)]; p=v[int(NR*0.99+0.999)]; printf "%.1f ms  %.1f ms  %.1f ms\n", m, p, v[NR]}'
}

mac_of() { printf '02:27:%02X:%02X:00:01' $(($1 / 256)) $(($1 % 256)); }
for i in $(seq 0 255); do
    "$kivctl" -q report signature --mac "$(mac_of "$i")" --ip "10.27.$((i / 250)).$((i % 250 + 2))" --state UP
done
"$kivctl" -q acl on
for r in $(seq 0 63); do
    "$kivctl" -q schedule add "rule $r" --windows 03:00-03:01 --days sun \
        --device "$(mac_of $((r * 4)))" --device "$(mac_of $((r * 4 + 1)))" \
        --device "$(mac_of $((r * 4 + 2)))" --device "$(mac_of $((r * 4 + 3)))"
done

# shellcheck disable=SC2086
ip netns exec "$gw" "$kivguard" ${KIVGUARD_ARGS:-} </dev/null >/dev/null 2>"$work/guard.log" &
guard_pid=$!
until ip netns exec "$gw" nft list table inet kivguard >/dev/null 2>&1; do sleep 0.05; done

if [ -n "${KIVGUARD_PERF:-}" ]; then  # a profile of the idle daemon instead of the figures
    sleep 3
    perf record -g -p "$guard_pid" -o "$KIVGUARD_PERF" -- sleep "$seconds" >/dev/null 2>&1
    "$kivctl" watch --duration 2000 | tail -5
    exit 0
fi
echo "== from the store to the firewall's set (kivguard ${KIVGUARD_ARGS:-with its defaults}), $runs runs each"
target=$(mac_of 7)
: >"$work/block.ms"
: >"$work/allow.ms"
# A random pause before each change, so that changes land at any point of the check's beat.
pause() { sleep "0.$(printf '%03d' $((RANDOM % 1000)))"; }
for _ in $(seq "$runs"); do
    pause
    "$kivctl" -q block "$target"
    start=$(now_ns)
    until in_set "$target"; do :; done
    echo "$((($(now_ns) - start) / 1000)) " | awk '{print $1 / 1000}' >>"$work/block.ms"
    pause
    "$kivctl" -q allow "$target"
    start=$(now_ns)
    while in_set "$target"; do :; done
    echo "$((($(now_ns) - start) / 1000)) " | awk '{print $1 / 1000}' >>"$work/allow.ms"
done
echo "block: median, 99th percentile, max: $(percentiles <"$work/block.ms")"
echo "allow: median, 99th percentile, max: $(percentiles <"$work/allow.ms")"

echo "== the daemon's cost: 256 devices, 64 rules, 256 counter elements per set"
elements_sent="" elements_received=""
for i in $(seq 0 255); do
    elements_sent+="${elements_sent:+, }$(mac_of "$i") counter packets 1 bytes 1000"
    elements_received+="${elements_received:+, }10.27.$((i / 250)).$((i % 250 + 2)) counter packets 1 bytes 1000"
done
ip netns exec "$gw" nft add element inet kivguard sent "{ $elements_sent }"
ip netns exec "$gw" nft add element inet kivguard received "{ $elements_received }"
# The new counts move every device's rate once, and back a window later: let that pass.
sleep 12
ticks=$(getconf CLK_TCK)
cpu_of() { awk '{print $14 + $15}' "/proc/$guard_pid/stat"; }
measure() {
    local before after
    before=$(cpu_of)
    sleep "$seconds"
    after=$(cpu_of)
    awk -v t="$((after - before))" -v hz="$ticks" -v s="$seconds" \
        'BEGIN {printf "%.1f ms of CPU per second (%.2f%% of a core)", t * 1000 / hz / s, t * 100 / hz / s}'
    echo ", RSS $(awk '/VmRSS/ {print $2, $3}' "/proc/$guard_pid/status")"
}
echo "store idle: $(measure)"
( while :; do "$q7ctl" set Kivsignature 200 DeviceDHCPVendor "v$RANDOM" >/dev/null; sleep 0.05; done ) &
writer_pid=$!
echo "a commit every 50 ms: $(measure)"
