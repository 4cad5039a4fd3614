#!/usr/bin/env bash
# Store files are per-architecture: a store that the host's q7ctl wrote is refused by the
# cross-built one, and the other way round, each saying which build made it; and neither
# refusal changes the store, which its own build still reads; a JSON dump of it loads
# into the other build's store.
#
#   KIV_HOST_Q7CTL=HOST_Q7CTL store_across_word_sizes.sh TARGET_Q7CTL TARGET_BITS
#
# Exits 77 (skipped) when there is no host q7ctl (make test-armhf builds one and sets it).
set -euo pipefail
host=${KIV_HOST_Q7CTL:-} target=$1 target_bits=$2
[ -n "$host" ] && [ -x "$host" ] || { echo "no q7ctl of a host build (KIV_HOST_Q7CTL='$host')"; exit 77; }
host_bits=$(getconf LONG_BIT)
[ "$host_bits" != "$target_bits" ] || { echo "host and target are both $host_bits-bit"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
# check MAKER READER MAKER_BITS READER_BITS: MAKER writes a store, READER must refuse it.
check() {
    local maker=$1 reader=$2 maker_bits=$3 reader_bits=$4 store=$work/by-$3 out
    Q7_STORE_DIR=$store "$maker" set DeviceIdList 1 DeviceOS "made by $maker_bits" >/dev/null
    local want="$store/data.mdb was created by a $maker_bits-bit build; this is a $reader_bits-bit build"
    for command in "get DeviceIdList 1 DeviceOS" "set DeviceIdList 1 DeviceOS changed"; do
        if out=$(Q7_STORE_DIR=$store "$reader" $command 2>&1); then
            echo "a $reader_bits-bit q7ctl ran \"$command\" on a $maker_bits-bit store: $out"
            failed=1
        elif [[ $out != *"$want"* ]]; then
            echo "a $reader_bits-bit q7ctl refused a $maker_bits-bit store saying: $out"
            failed=1
        fi
    done
    out=$(Q7_STORE_DIR=$store "$maker" get DeviceIdList 1 DeviceOS)
    [ "$out" = "made by $maker_bits" ] || { echo "the $maker_bits-bit store now reads \"$out\""; failed=1; }
    # The way across: a JSON dump of one, loaded by the other into a store of its own.
    Q7_STORE_DIR=$store "$maker" dump --json >"$work/dump-$maker_bits.json"
    Q7_STORE_DIR=$store.moved "$reader" load "$work/dump-$maker_bits.json" >/dev/null
    out=$(Q7_STORE_DIR=$store.moved "$reader" get DeviceIdList 1 DeviceOS)
    [ "$out" = "made by $maker_bits" ] || { echo "the $maker_bits-bit store's dump loads as \"$out\""; failed=1; }
}
check "$host" "$target" "$host_bits" "$target_bits"
check "$target" "$host" "$target_bits" "$host_bits"
[ $failed -eq 0 ] && echo "each build refuses the other's store, names its word size and loads its dump"
exit $failed
