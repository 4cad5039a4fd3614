#!/usr/bin/env bash
# The producers' lab: a small home network in network namespaces. A gateway namespace
# with a LAN bridge runs dnsmasq (with kiv-dhcp-hook as its lease script) and kivpresence
# on a fresh store; a few udhcpc clients with their own MACs, host names and vendor
# classes, and one client with a static address, join the bridge.
#
#   scripts/lab.sh [demo]     start, print `kivctl list`, take one client away without a
#                             release and one with a release, print the list again, stop
#   scripts/lab.sh start DIR  start the lab, its state and store in DIR (for tests)
#   scripts/lab.sh depart DIR take the two clients away
#   scripts/lab.sh restart-dhcp DIR  stop dnsmasq and start it again: it reads its
#                             lease file back and runs the hook on every lease ("old")
#   scripts/lab.sh stop DIR   stop every process and remove every namespace of the lab
#   scripts/lab.sh web        start with the producers as a service user (nobody), then
#                             serve kivweb over the lab's store on 127.0.0.1:LAB_WEB_PORT
#                             (8080; 0 takes a free port), print its address and the
#                             one-time password it set, and run until Ctrl-C
#
# Needs root. Every namespace is named kivlab<unique>-*, so labs may run side by side;
# the network is 10.77.0.0/24 and exists only inside them. BUILD names the build
# directory (default build), LAB_AWAY_AFTER the presence daemon's --away-after (4 s;
# at least 2.4 s with the lab's probe settings).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD:-$root/build}" && pwd)
hook=$build/tools/kiv-dhcp-hook/kiv-dhcp-hook
presence=$build/tools/kivpresence/kivpresence
kivctl=$build/tools/kivctl/kivctl
kivweb=$build/tools/kivweb/kivweb
# The producers run as root, or (lab.sh web) as this service user, who then owns the store.
lab_user=""
# A cross build (make test-armhf) starts its programs through the emulator scripts in run/.
if [ -d "$build/run" ]; then
    hook=$build/run/kiv-dhcp-hook presence=$build/run/kivpresence kivctl=$build/run/kivctl kivweb=$build/run/kivweb
fi
client_script=$root/scripts/lab-udhcpc.sh
away_after=${LAB_AWAY_AFTER:-4}

# name  MAC  host name  vendor class  extra requested options
clients=(
    "laptop  AC:ED:5C:10:00:01  work-laptop    MSFT_5.0          -O 119 -O 252"
    "phone   DA:7A:11:10:00:02  pixel-8        android-dhcp-14   -O 43"
    "pi      DC:A6:32:10:00:03  garden-pi      dhcpcd-9.4.1:Linux-6.1.21-v8+:aarch64:BCM2835  -O 42"
    "tv      D0:D0:03:10:00:04  living-room-tv udhcp_1.35.0      "
    "plug    24:6F:28:10:00:05  smart-plug     ESP32             -O 3"
)
static_client="nas 00:11:32:10:00:06 10.77.0.50"
leaves_silently=laptop   # taken away without a release
releases=tv              # releases its lease, then goes

say() { printf 'lab: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

field() { echo "$1" | awk "{print \$$2}"; }

ns() { echo "$prefix-$1"; }

# Waits up to $1 tenths of a second for the command that follows to succeed.
wait_for() {
    local tenths=$1; shift
    for ((i = 0; i < tenths; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

load_state() {
    run=$(cd "$1" && pwd)
    # shellcheck disable=SC1091
    source "$run/lab.env"
    export Q7_STORE_DIR=$run/store
}

# Background processes are the lab's to stop (lab_stop), not the shell's to report.
remember_pid() {
    echo "$1 $2" >> "$run/pids"
    disown "$2" 2>/dev/null || true
}

check_tools() {
    [ "$(id -u)" -eq 0 ] || die "needs root (network namespaces)"
    for tool in ip dnsmasq busybox setpriv "$hook" "$presence" "$kivctl"; do
        command -v "$tool" >/dev/null || die "missing $tool (make build; scripts/install-deps.sh)"
    done
}

start_gateway() {
    local gw; gw=$(ns gw)
    ip netns add "$gw"
    ip -n "$gw" link set lo up
    # A fixed address: a bridge that takes its ports' addresses changes it as they come and go,
    # and the kernel forgets every neighbour when it does.
    ip -n "$gw" link add br0 address 02:77:00:00:00:01 type bridge
    ip -n "$gw" addr add 10.77.0.1/24 dev br0
    ip -n "$gw" link set br0 up
    # Quick answers from the kernel's neighbour probes, so departures show in seconds.
    ip netns exec "$gw" sysctl -qw net.ipv4.neigh.br0.retrans_time_ms=200 \
        net.ipv4.neigh.br0.delay_first_probe_time=1
}

add_port() {  # name MAC
    local gw client; gw=$(ns gw); client=$(ns "$1")
    ip netns add "$client"
    ip -n "$gw" link add "p-$1" type veth peer name eth0 netns "$client"
    ip -n "$gw" link set "p-$1" master br0 up
    ip -n "$client" link set eth0 address "$2"
    ip -n "$client" link set lo up
    ip -n "$client" link set eth0 up
}

# The words that run a producer as the lab's service user (nothing: as root), with the
# capabilities it keeps.
as_lab_user() {
    [ -n "$lab_user" ] || return 0
    local id; id=$(id -u "$lab_user")
    echo setpriv --reuid="$id" --regid="$(id -g "$lab_user")" --clear-groups "$@" --
}

start_dhcp_server() {
    local gw; gw=$(ns gw)
    ip netns exec "$gw" env KIV_OUI_DIR="${KIV_OUI_DIR:-}" dnsmasq --keep-in-foreground --conf-file=/dev/null \
        --port=0 --interface=br0 --bind-interfaces --dhcp-range=10.77.0.100,10.77.0.199,255.255.255.0,10m \
        --dhcp-authoritative --no-ping --dhcp-leasefile="$run/leases" --dhcp-script="$hook" --user=root \
        --dhcp-scriptuser="${lab_user:-root}" --pid-file= --log-facility="$run/dnsmasq.log" --log-dhcp &
    remember_pid dnsmasq $!
}

start_servers() {
    local gw; gw=$(ns gw)
    start_dhcp_server
    # shellcheck disable=SC2046
    ip netns exec "$gw" $(as_lab_user --inh-caps=+net_admin --ambient-caps=+net_admin) \
        "$presence" --away-after "$away_after" br0 2>>"$run/presence.log" &
    remember_pid kivpresence $!
}

start_client() {  # one line of the clients table
    local name mac host vendor options
    read -r name mac host vendor options <<<"$1"
    add_port "$name" "$mac"
    # shellcheck disable=SC2086
    ip netns exec "$(ns "$name")" busybox udhcpc -f -R -i eth0 -s "$client_script" -x "hostname:$host" \
        -V "$vendor" $options -t 10 -T 1 >>"$run/udhcpc-$name.log" 2>&1 &
    remember_pid "udhcpc-$name" $!
}

start_static_client() {
    local name mac ip
    read -r name mac ip <<<"$static_client"
    add_port "$name" "$mac"
    ip -n "$(ns "$name")" addr add "$ip/24" dev eth0
    # It talks to the gateway now and then, as a NAS does; once is enough here.
    ip netns exec "$(ns "$name")" busybox ping -c 1 -W 2 10.77.0.1 >/dev/null || true
}

has_address() { ip -n "$(ns "$1")" -4 addr show dev eth0 | grep -q 'inet '; }

lab_start() {
    check_tools
    mkdir -p "$1"
    run=$(cd "$1" && pwd)
    prefix="kivlab$$r$RANDOM"
    printf 'prefix=%q\n' "$prefix" > "$run/lab.env"
    : > "$run/pids"
    : > "$run/clients"
    export Q7_STORE_DIR=$run/store
    start_gateway
    start_servers
    for line in "${clients[@]}"; do
        start_client "$line"
        echo "$line" | awk '{print "dhcp", $1, $2, $3, $4}' >> "$run/clients"
    done
    start_static_client
    echo "$static_client" | awk '{print "static", $1, $2, $3}' >> "$run/clients"
    for line in "${clients[@]}"; do
        local name; name=$(field "$line" 1)
        wait_for 150 has_address "$name" || die "$name got no lease (see $run/dnsmasq.log)"
    done
    echo "leaves_silently=$leaves_silently" >> "$run/lab.env"
    echo "releases=$releases" >> "$run/lab.env"
}

pid_of() { awk -v n="$1" '$1 == n {print $2}' "$run/pids" | tail -1; }

lab_depart() {
    load_state "$1"
    # Gone without a word: the client stops dead, its lease stays with dnsmasq.
    kill -KILL "$(pid_of "udhcpc-$leaves_silently")" 2>/dev/null || true
    ip netns del "$(ns "$leaves_silently")"
    # Gone politely: udhcpc -R releases its lease when it is told to stop.
    local pid; pid=$(pid_of "udhcpc-$releases")
    kill -TERM "$pid" 2>/dev/null || true
    wait_for 50 stopped "$pid" || true
    ip netns del "$(ns "$releases")"
}

lab_restart_dhcp() {
    load_state "$1"
    stop_pid "$(pid_of dnsmasq)"
    start_dhcp_server
}

# Running, not a zombie waiting for its parent (the lab's processes outlive the shell
# that started them).
running() { [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; }
stopped() { ! running "$1"; }

stop_pid() {
    kill -TERM "$1" 2>/dev/null || return 0
    wait_for 30 stopped "$1" || kill -KILL "$1" 2>/dev/null || true
}

lab_stop() {
    [ -f "$1/lab.env" ] || return 0
    load_state "$1"
    if [ -f "$run/pids" ]; then
        while read -r _ pid; do stop_pid "$pid"; done < "$run/pids"
    fi
    for name in $(ip netns list | awk '{print $1}' | grep "^$prefix-" || true); do
        ip netns pids "$name" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
        ip netns del "$name" 2>/dev/null || true
    done
}

state_is() { "$kivctl" show "$1" 2>/dev/null | grep -Eq "^device_state +$2\$"; }
devices_listed() { [ "$("$kivctl" list 2>/dev/null | tail -n +2 | wc -l)" -ge "$1" ]; }

lab_demo() {
    demo_dir=$(mktemp -d /tmp/kivlab.XXXXXX)
    trap 'lab_stop "$demo_dir"; rm -rf "$demo_dir"' EXIT
    trap 'exit 130' INT TERM
    lab_start "$demo_dir"
    load_state "$demo_dir"
    local count=$(( ${#clients[@]} + 1 ))
    wait_for 150 devices_listed "$count" || say "not every client is listed yet"
    echo "== the lab's network: ${#clients[@]} DHCP clients and one static address"
    "$kivctl" list
    local silent_mac released_mac
    silent_mac=$(awk -v n="$leaves_silently" '$2 == n {print $3}' "$run/clients")
    released_mac=$(awk -v n="$releases" '$2 == n {print $3}' "$run/clients")
    echo
    echo "== $leaves_silently ($silent_mac) leaves without a word, $releases ($released_mac) releases its lease"
    lab_depart "$demo_dir"
    wait_for 150 state_is "$released_mac" DOWN || say "$releases is not DOWN yet"
    wait_for 300 state_is "$silent_mac" DOWN || say "$leaves_silently is not DOWN yet"
    "$kivctl" list
}

# The lab's network behind the page: the producers as a service user own the store, and
# kivweb (started as root, it becomes the store's owner) serves it.
lab_web() {
    lab_user=nobody
    local port=${LAB_WEB_PORT:-8080}
    demo_dir=$(mktemp -d /tmp/kivlab.XXXXXX)
    trap 'lab_stop "$demo_dir"; rm -rf "$demo_dir"' EXIT
    trap 'exit 130' INT TERM
    chmod 755 "$demo_dir"
    chown "$lab_user:" "$demo_dir"
    lab_start "$demo_dir"
    load_state "$demo_dir"
    # shellcheck disable=SC2046
    wait_for 150 $(as_lab_user) env Q7_STORE_DIR="$Q7_STORE_DIR" "$kivctl" show 0 || die "no device reached the store"
    local password
    password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=' | cut -c1-12)
    printf '%s\n' "$password" | "$kivweb" --set-password --password-file "$run/password" 2>/dev/null
    "$kivweb" --listen "127.0.0.1:$port" --store "$Q7_STORE_DIR" --data-dir "$root/tools/kivweb/www" \
        --password-file "$run/password" 2>"$run/kivweb.log" &
    remember_pid kivweb $!
    wait_for 50 grep -q serving "$run/kivweb.log" || die "kivweb did not start: $(cat "$run/kivweb.log")"
    local url; url=$(grep -o 'http://[^ ]*' "$run/kivweb.log" | head -1)
    cat <<TEXT
lab: the lab's network (${#clients[@]} DHCP clients, one static address) behind the page
  open    $url
  log in  with the one-time password  $password
  the producers run as $lab_user, who owns the store $Q7_STORE_DIR; kivweb's log: $run/kivweb.log
Ctrl-C stops the lab and kivweb.
TEXT
    local pid; pid=$(pid_of kivweb)
    while running "$pid"; do sleep 1; done
}

case "${1:-demo}" in
    demo) lab_demo ;;
    web) lab_web ;;
    start) [ $# -eq 2 ] || die "usage: lab.sh start DIR"; trap 'lab_stop "$2"' ERR; lab_start "$2" ;;
    depart) [ $# -eq 2 ] || die "usage: lab.sh depart DIR"; lab_depart "$2" ;;
    restart-dhcp) [ $# -eq 2 ] || die "usage: lab.sh restart-dhcp DIR"; lab_restart_dhcp "$2" ;;
    stop) [ $# -eq 2 ] || die "usage: lab.sh stop DIR"; lab_stop "$2" ;;
    *) die "usage: lab.sh [demo | web | start DIR | depart DIR | restart-dhcp DIR | stop DIR]" ;;
esac
