#!/usr/bin/env bash
# bench-every-call.sh - every public call's benchmark at 200 devices, for several
# kiv_bench binaries side by side: round by round (scripts/bench-compare.py), the stores on
# tmpfs, every run pinned to the same cores, the host's load printed before and after.
#
#   scripts/bench-every-call.sh [--rounds N] [--cores LIST] NAME=PATH [NAME=PATH ...]
#
# e.g. scripts/bench-every-call.sh --rounds 5 old=/tmp/old/build/bench/kiv_bench \
#          after=build/bench/kiv_bench
set -euo pipefail
rounds=5
cores=13,14
while [[ $# -gt 0 && $1 == --* ]]; do
    case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
[[ $# -ge 1 ]] || { sed -n 2,9p "$0" >&2; exit 2; }
filter='BM_(Display[A-Za-z]*/|GetDeviceInfo[A-Za-z]*/devices:200/|RemoveMacaddressEntry/devices:200/|DeviceStateInfo/devices:200/|SlotRebuild/|SlotAssign|SlotKnownMac|Update[A-Za-z]*/devices:200/|PauseList[A-Za-z]*)'
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); cores $cores; $rounds rounds"
TMPDIR=${TMPDIR:-/dev/shm} taskset -c "$cores" python3 "$(dirname "$0")/bench-compare.py" \
    --filter "$filter" --rounds "$rounds" --min-time 0.05 "$@"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
