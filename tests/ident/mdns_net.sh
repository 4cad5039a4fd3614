#!/usr/bin/env bash
# A LAN for the mDNS and SSDP tests: a gateway namespace with a bridge, its own D-Bus system bus and
# avahi-daemon (in a private /run, so no other avahi-daemon is touched), and client
# namespaces that announce services with python3-zeroconf.
#
#   mdns_net.sh start DIR PREFIX      the gateway (10.222.0.1/24 on br0); DIR keeps the state
#   mdns_net.sh client DIR NAME N ARGS...  client NAME at 10.222.0.N announcing ARGS
#                                          (lab-announce.py's arguments after IP)
#   mdns_net.sh ssdp DIR NAME N PROGRAM ARGS...  client NAME at 10.222.0.N running PROGRAM
#                                     (ssdp_device) with eth0, its address and ARGS
#   mdns_net.sh run DIR COMMAND...    COMMAND in the gateway namespace, on its bus
#   mdns_net.sh stop DIR              every process and namespace of DIR
# Needs root. Exit 77 when a needed program is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts=$(cd "$here/../../scripts" && pwd)
# shellcheck source=../../scripts/lab-mdns.sh
source "$scripts/lab-mdns.sh"

say() { printf 'mdns_net: %s\n' "$*" >&2; }

remember() { echo "$1" >> "$dir/pids"; }

start() {
    for tool in ip dbus-daemon avahi-daemon /usr/bin/python3; do
        command -v "$tool" >/dev/null || { say "missing $tool"; exit 77; }
    done
    /usr/bin/python3 -c 'import zeroconf' 2>/dev/null || { say "missing python3-zeroconf"; exit 77; }
    mkdir -p "$dir"
    echo "prefix=$prefix" > "$dir/env"
    : > "$dir/pids"
    local gw="$prefix-gw"
    ip netns add "$gw"
    ip -n "$gw" link set lo up
    ip -n "$gw" link add br0 type bridge
    ip -n "$gw" addr add 10.222.0.1/24 dev br0
    ip -n "$gw" link set br0 up
    local pids status=0
    pids=$(mdns_gateway_start "$dir" "$gw" br0) || status=$?
    echo "$pids" >> "$dir/pids"
    [ $status -eq 0 ] && return 0
    [ $status -eq 77 ] && exit 77
    say "avahi-daemon did not start (see $dir/avahi.log)"
    cat "$dir/avahi.log" >&2
    exit 1
}

add_client() {
    local name=$1 n=$2
    local ns="$prefix-$name"
    ip netns add "$ns"
    ip -n "$prefix-gw" link add "v$name" type veth peer name eth0 netns "$ns"
    ip -n "$prefix-gw" link set "v$name" master br0 up
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "10.222.0.$n/24" dev eth0
    ip -n "$ns" link set eth0 up
}

client() {
    local name=$1 n=$2; shift 2
    add_client "$name" "$n"
    ip netns exec "$prefix-$name" /usr/bin/python3 "$scripts/lab-announce.py" "10.222.0.$n" "$@" >>"$dir/announce-$name.log" 2>&1 &
    remember $!
}

ssdp() {
    local name=$1 n=$2 program=$3; shift 3
    add_client "$name" "$n"
    ip netns exec "$prefix-$name" "$program" eth0 "10.222.0.$n" "$@" >>"$dir/ssdp-$name.log" 2>&1 &
    remember $!
}

run_in_gw() {
    DBUS_SYSTEM_BUS_ADDRESS=$(mdns_bus_address "$dir") exec ip netns exec "$prefix-gw" "$@"
}

stop() {
    [ -f "$dir/env" ] || return 0
    if [ -f "$dir/pids" ]; then
        while read -r pid; do kill -TERM "$pid" 2>/dev/null || true; done < "$dir/pids"
        sleep 0.2
        while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done < "$dir/pids"
    fi
    for ns in $(ip netns list | awk '{print $1}' | grep "^$prefix-" || true); do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    done
}

command=$1 dir=$2; shift 2
case $command in
    start) prefix=$1; trap 'stop' ERR; start ;;
    client) source "$dir/env"; client "$@" ;;
    ssdp) source "$dir/env"; ssdp "$@" ;;
    run) source "$dir/env"; run_in_gw "$@" ;;
    stop) source "$dir/env"; stop ;;
    *) say "usage: mdns_net.sh start|client|run|stop DIR ..."; exit 2 ;;
esac
