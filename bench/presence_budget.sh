#!/usr/bin/env bash
# The presence daemon's budgets, measured in network namespaces with the kernel's real
# neighbour table and static clients on a LAN bridge:
#   departure-to-DOWN  a client leaves without a word (its namespace is deleted) at a
#                      random moment; until the daemon logs it DOWN (after its store write)
#   arrival-to-UP      a client that is listed DOWN comes back and pings the gateway once;
#                      until the daemon logs it UP
#   false DOWNs        clients that answer 80% of ARP requests (nft drops a fifth of their
#                      replies at random), left alone: missed probe rounds and DOWNs
#
# Scaled down: the kernel's retrans_time_ms is 100 (its default is 1000) and the budget
# SCALE times the default 60 s (0.1: 6 s), so every time of the schedule is SCALE times
# the default's; the figures are given as measured and divided by SCALE. False DOWNs per
# hour are extrapolated: the share p of missed rounds gives p^misses per probe cycle, times
# the default schedule's cycles per hour.
#
#   bench/presence_budget.sh [BUILD]   (root; BUILD defaults to build)
#   CLIENTS (10), ROUNDS (3), LOSSY_SECONDS (60), SCALE (0.1) change the run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
presence=$build/tools/kivpresence/kivpresence
clients=${CLIENTS:-10}
rounds=${ROUNDS:-3}
lossy_seconds=${LOSSY_SECONDS:-60}
scale=${SCALE:-0.1}
budget=$(awk -v s="$scale" 'BEGIN { printf "%.2f", 60 * s }')

[ "$(id -u)" -eq 0 ] || { echo "presence_budget: needs root (network namespaces)" >&2; exit 77; }
command -v nft >/dev/null || { echo "presence_budget: needs nft" >&2; exit 77; }

prefix=k26b$$
work=$(mktemp -d /tmp/k26bench.XXXXXX)
daemon=""
cleanup() {
    [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
    for name in $(ip netns list | awk '{print $1}' | grep "^$prefix-" || true); do ip netns del "$name"; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

gw=$prefix-gw
ip netns add "$gw"
ip -n "$gw" link add br0 address 02:77:00:00:00:01 type bridge
ip -n "$gw" addr add 10.26.0.1/24 dev br0
ip -n "$gw" link set br0 up
ip netns exec "$gw" sysctl -qw net.ipv4.neigh.br0.retrans_time_ms=100
# A port that stays, so the bridge keeps its carrier when clients leave.
ip -n "$gw" link add p-keep type veth peer name p-keep-end
ip -n "$gw" link set p-keep master br0 up
ip -n "$gw" link set p-keep-end up

mac_of() { printf '02:26:00:00:00:%02x' "$1"; }
ip_of() { echo "10.26.0.$((10 + $1))"; }

join() {  # number: the client's namespace, port and address
    local c=$prefix-c$1
    ip netns add "$c"
    ip -n "$gw" link add "p$1" type veth peer name eth0 netns "$c"
    ip -n "$gw" link set "p$1" master br0 up
    ip -n "$c" link set eth0 address "$(mac_of "$1")"
    ip -n "$c" addr add "$(ip_of "$1")/24" dev eth0
    ip -n "$c" link set eth0 up
}

# The daemon, its log lines stamped as they come (bash's clock, microseconds).
export Q7_STORE_DIR=$work/store
ip netns exec "$gw" "$presence" --away-after "$budget" br0 \
    2> >(while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$work/log") &
daemon=$!
for _ in $(seq 100); do grep -q watching "$work/log" 2>/dev/null && break; sleep 0.05; done
grep watching "$work/log" | cut -d' ' -f2- >&2

# When the daemon logged `what` for client n after `since`.
logged_at() {  # n what since
    awk -v m="$(mac_of "$1" | tr a-f A-F): $2" -v t="$3" 'index($0, m) && $1 > t { print $1; exit }' "$work/log"
}
wait_logged() {  # n what since
    local at
    for _ in $(seq 600); do
        at=$(logged_at "$@")
        [ -n "$at" ] && { echo "$at"; return; }
        sleep 0.05
    done
}

departures=$work/departures arrivals=$work/arrivals
: >"$departures"
: >"$arrivals"
for round in $(seq "$rounds"); do
    for n in $(seq "$clients"); do
        join "$n"
        since=$EPOCHREALTIME
        ip netns exec "$prefix-c$n" busybox ping -c 1 -W 2 10.26.0.1 >/dev/null
        if [ "$round" -gt 1 ]; then
            at=$(wait_logged "$n" UP "$since")
            [ -n "$at" ] && echo "$at $since" | awk '{ print $1 - $2 }' >>"$arrivals"
        fi
    done
    first=UP
    [ "$round" -eq 1 ] && first="new device"
    for n in $(seq "$clients"); do wait_logged "$n" "$first" 0 >/dev/null; done
    # Each leaves at a random moment within the budget.
    leaving=()
    for n in $(seq "$clients"); do
        (
            sleep "$(awk -v b="$budget" -v r="$RANDOM" 'BEGIN { printf "%.3f", b * r / 32768 }')"
            echo "$n $EPOCHREALTIME" >>"$work/left"
            ip netns del "$prefix-c$n"
        ) &
        leaving+=($!)
    done
    for job in "${leaving[@]}"; do wait "$job" || true; done
    while read -r n left; do
        at=$(wait_logged "$n" DOWN "$left")
        [ -n "$at" ] && echo "$at $left" | awk '{ print $1 - $2 }' >>"$departures"
    done <"$work/left"
    : >"$work/left"
    for n in $(seq "$clients"); do ip -n "$gw" link del "p$n" 2>/dev/null || true; done
done

# Lossy clients: each drops a fifth of its ARP replies at random.
lossy_start=$EPOCHREALTIME
for n in $(seq "$clients"); do
    join "$n"
    ip netns exec "$prefix-c$n" nft -f - <<'RULES'
table arp lossy {
    chain out {
        type filter hook output priority 0;
        arp operation reply counter
        arp operation reply numgen random mod 100 >= 80 counter drop
    }
}
RULES
    ip netns exec "$prefix-c$n" busybox ping -c 1 -W 2 10.26.0.1 >/dev/null || true
done
sleep "$lossy_seconds"
missed=$(awk -v t="$lossy_start" '$1 > t && /: no answer at/' "$work/log" | wc -l)
downs=$(awk -v t="$lossy_start" '$1 > t && /: DOWN/' "$work/log" | wc -l)
replies=0 dropped=0
for n in $(seq "$clients"); do
    read -r all lost < <(ip netns exec "$prefix-c$n" nft list table arp lossy |
        awk '/counter/ { for (i = 1; i < NF; i++) if ($i == "packets") c[++k] = $(i + 1) } END { print c[1], c[2] }')
    replies=$((replies + all)) dropped=$((dropped + lost))
done
# A round ends at the first reply that gets through, or unanswered.
answered=$((replies - dropped))
rounds_run=$((answered + missed + downs))

stats() {  # file: median and p99 in seconds, and the count
    sort -g "$1" | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "no samples"; exit }
        m = v[int((NR + 1) / 2)]; p = v[int(NR * 0.99 + 0.999)]; if (p == "") p = v[NR]
        printf "median %.3f s, p99 %.3f s, max %.3f s (%d samples)", m, p, v[NR], NR }'
}
scaled() {  # file: the same divided by SCALE
    awk -v s="$scale" '{ print $1 / s }' "$1" >"$1.scaled"
    stats "$1.scaled"
}
echo "budget $budget s (SCALE $scale of 60 s), kernel rounds 3 x 100 ms, $clients clients, $rounds rounds"
echo "departure-to-DOWN measured:  $(stats "$departures")"
echo "departure-to-DOWN / SCALE:   $(scaled "$departures")"
echo "arrival-to-UP measured:      $(stats "$arrivals")"
echo "lossy clients over $lossy_seconds s: $replies ARP replies, $dropped dropped ($(awk -v a="$replies" -v d="$dropped" 'BEGIN { printf "%.1f", a ? 100 * d / a : 0 }')%),"
echo "  $rounds_run probe rounds, $missed missed, $downs false DOWNs"
# Per hour at the default schedule: one probe cycle per quiet time plus half a period. A
# round is missed when its 3 requests all go unanswered: q^3 for a reply loss q drawn at
# random per packet; the measured share of missed rounds is the check of it.
awk -v r="$rounds_run" -v m="$missed" -v d="$downs" -v a="$replies" -v l="$dropped" -v s="$scale" -v b="$budget" 'BEGIN {
    measured = r ? (m + d) / r : 0
    q = a ? l / a : 0; p = q * q * q
    period = b / 6; cycle = (b - 2 * period - 2 * 0.3 + period / 2) / s
    printf "  missed rounds: %.4f measured, %.4f from the reply loss (q^3)\n", measured, p
    printf "  false DOWNs per hour per client at the defaults, extrapolated: %.2g (%.0f cycles/h x (q^3)^2); with one miss enough: %.2g\n", 3600 / cycle * p * p, 3600 / cycle, 3600 / cycle * p
}'
