#!/usr/bin/env bash
# The producers' lab: a small home network in network namespaces. A gateway namespace
# with a LAN bridge runs dnsmasq (with kiv-dhcp-hook as its lease script) and kivpresence
# on a fresh store; a few udhcpc clients with their own MACs, host names and vendor
# classes, and one client with a static address, join the bridge. kivhistory keeps the
# household history of it all (its log: DIR/history.log).
#
#   scripts/lab.sh [demo]     start, print `kivctl list`, take one client away without a
#                             release and one with a release, print the list again, stop
#   scripts/lab.sh start DIR  start the lab, its state and store in DIR (for tests)
#   scripts/lab.sh depart DIR take the two clients away
#   scripts/lab.sh restart-dhcp DIR  stop dnsmasq and start it again: it reads its
#                             lease file back and runs the hook on every lease ("old")
#   scripts/lab.sh rotate DIR a phone with a private MAC joins; called again, it rotates its
#                             MAC (a release, then the same client id and host name from a
#                             new MAC)
#   scripts/lab.sh twins DIR  two phones named "android" join one after the other
#   scripts/lab.sh stop DIR   stop every process and remove every namespace of the lab
#   scripts/lab.sh web        start with the producers as a service user (nobody), then
#                             serve kivweb over the lab's store on 127.0.0.1:LAB_WEB_PORT
#                             (8080; 0 takes a free port), print its address and the
#                             one-time password it set, and run until Ctrl-C
#
# With LAB_EVIDENCE=1 (make lab's default) the gateway also runs avahi-daemon (on a bus of
# its own) and the recognition service kivident, and the lab gains clients that send the
# DHCP vendor classes, host names and options of real systems and announce themselves over
# mDNS (python3-zeroconf) and SSDP (a gssdp device): the list then shows each client's
# label, type, brand and model.
#
# Needs root. Every namespace is named $LAB_PREFIX<unique>-* (LAB_PREFIX: kivlab), so labs
# may run side by side; the network is 10.77.0.0/24 and exists only inside them. BUILD
# names the build directory (default build), LAB_AWAY_AFTER the presence daemon's
# --away-after (4 s; at least 2.4 s with the lab's probe settings), LAB_WATCH a file for
# `kivctl watch --json` from the start.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD:-$root/build}" && pwd)
hook=$build/tools/kiv-dhcp-hook/kiv-dhcp-hook
presence=$build/tools/kivpresence/kivpresence
history=$build/tools/kivhistory/kivhistory
kivctl=$build/tools/kivctl/kivctl
ident=$build/tools/kivident/kivident
ssdp_device=$build/tests/ident/ssdp_device
kivweb=$build/tools/kivweb/kivweb
# The producers run as root, or (lab.sh web) as this service user, who then owns the store.
lab_user=""
# A cross build (make test-armhf) starts its programs through the emulator scripts in run/.
if [ -d "$build/run" ]; then
    hook=$build/run/kiv-dhcp-hook presence=$build/run/kivpresence kivctl=$build/run/kivctl kivweb=$build/run/kivweb
    history=$build/run/kivhistory
    ident=$build/run/kivident ssdp_device=$build/run/ssdp_device
fi
# shellcheck source=lab-mdns.sh
source "$root/scripts/lab-mdns.sh"
evidence=${LAB_EVIDENCE:-0}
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

# The evidence clients (LAB_EVIDENCE=1), one per line, fields separated by "|":
#   name | MAC | host name | vendor class | udhcpc options | mDNS (lab-announce.py's words
#   after IP and host) | SSDP (ssdp_device's MODE TYPE MANUFACTURER MODEL NAME) |
#   the label and the type the list must end with
evidence_clients=(
    "iphone|F0:18:98:20:00:01|Annas-iPhone||-O 119 -O 252|_apple-mobdev2._tcp Anna -- _device-info._tcp Anna model=iPhone15,2||Annas-iPhone|Smart Phone (Generic)"
    "ipad|F0:18:98:20:00:02|Kids-iPad||-O 119 -O 252|_device-info._tcp Kids model=iPad13,1||Kids-iPad|Tablet"
    "macbook|3C:22:FB:20:00:03|Toms-MacBook-Pro||-O 119 -O 252|_device-info._tcp Tom model=MacBookPro18,3 -- _companion-link._tcp Tom||Toms-MacBook-Pro|Laptop"
    "imac|3C:22:FB:20:00:04|family-imac||-O 119 -O 252|||family-imac|Desktop"
    "appletv|F0:B3:EC:20:00:05|Living-Room||-O 119|_airplay._tcp Living model=AppleTV6,2 -- _raop._tcp Living am=AppleTV6,2||Living-Room|Media Streamer"
    "homepod|F0:B3:EC:20:00:06|Kitchen||-O 119|_raop._tcp Kitchen am=AudioAccessory5,1||Kitchen|Smart Speaker"
    "winlaptop|A4:C3:F0:20:00:07|LAPTOP-4FJ2K9QD|MSFT 5.0|-O 43 -O 44 -O 46 -O 47 -O 119 -O 121 -O 249 -O 252|||Intel Corporate|Laptop"
    "windesk|A4:BB:6D:20:00:08|DESKTOP-7HQ2M3K|MSFT 5.0|-O 43 -O 44 -O 46 -O 47 -O 119 -O 121 -O 249 -O 252|||Dell|Desktop"
    "linux|B4:2E:99:20:00:09|workstation|dhcpcd-9.4.1:Linux-6.1.0-13-amd64:x86_64:GenuineIntel|-O 119 -O 121|_workstation._tcp workstation||workstation|Computer (Generic)"
    "pixel|DA:7A:11:20:00:10|Pixel-8|android-dhcp-14|-O 26 -O 43 -O 114|||Pixel-8|Smart Phone (Generic)"
    "galaxy|8C:F5:A3:20:00:11|Galaxy-S23|android-dhcp-13|-O 26 -O 43 -O 114|||Galaxy-S23|Smart Phone (Generic)"
    "tab|8C:F5:A3:20:00:12|Galaxy-Tab-S8|android-dhcp-13|-O 26 -O 43 -O 114|||Galaxy-Tab-S8|Tablet"
    "cast|F4:F5:D8:20:00:13|Chromecast|udhcp 1.36.1||_googlecast._tcp Cast md=Chromecast\\x20Ultra fn=Bedroom\\x20TV||Bedroom TV|Media Streamer"
    "nest|F4:F5:D8:20:00:14|Google-Nest-Mini|udhcp 1.36.1||_googlecast._tcp Nest md=Google\\x20Nest\\x20Mini fn=Kitchen\\x20speaker||Kitchen speaker|Smart Speaker"
    "samsungtv|8C:79:F5:20:00:15|Samsung|udhcp 1.36.1|||normal urn:schemas-upnp-org:device:MediaRenderer:1 Samsung\\x20Electronics UE55TU7100 [TV]\\x20Samsung\\x207\\x20Series|[TV] Samsung 7 Series|TV"
    "lgtv|A8:23:FE:20:00:16|LGwebOSTV|udhcp 1.36.1||||LGwebOSTV|TV"
    "roku|B0:A7:37:20:00:17|RokuExpress|udhcp 1.36.1|||normal urn:roku-com:device:player:1-0 Roku Roku\\x20Express Roku\\x20Express|Roku Express|Media Streamer"
    "sonos|48:A6:B8:20:00:18|SonosZP|udhcp 1.36.1||_sonos._tcp Sonos -- _spotify-connect._tcp Sonos||SonosZP|Smart Speaker"
    "printer|10:E7:C6:20:00:19|HP4A1B2C|udhcp 1.36.1||_ipp._tcp HP ty=HP\\x20OfficeJet\\x20Pro\\x209010 usb_MFG=HP -- _uscan._tcp HP||HP4A1B2C|Printer"
    "brother|30:05:5C:20:00:20|BRW30055C200020|udhcp 1.36.1||||BRW30055C200020|Printer"
    "ps5|00:E4:21:20:00:21|PS5-123|udhcp 1.36.1||||PS5-123|Gaming"
    "switch|98:41:5C:20:00:22||udhcp 1.36.1||||Nintendo|Gaming"
    "camera|EC:71:DB:20:00:23|front-door-cam|udhcp 1.36.1||_hap._tcp Door ci=17 md=E1\\x20Zoom||front-door-cam|Camera"
    "shelly|E8:68:E7:20:00:24|shellyplug-s-c2a3f1|udhcp 1.36.1||_shelly._tcp shellyplug||Shelly|Smart Plug"
    "kasa|50:C7:BF:20:00:25|HS110|udhcp 1.36.1||||HS110|Smart Plug"
    "wiz|A8:BB:50:20:00:26|wiz_3a4b5c|udhcp 1.36.1||||wiz_3a4b5c|Light"
    "syno|00:11:32:20:00:27|DiskStation|dhcpcd-9.4.1:Linux-4.4.302:x86_64:GenuineIntel|||normal urn:schemas-upnp-org:device:Basic:1 Synology DS220+ DiskStation\\x20(DS220+)|DiskStation (DS220+)|NAS"
    "repeater|3C:A6:2F:20:00:28|fritz.repeater|udhcp 1.36.1||||fritz.repeater|Extender"
    "ring|34:3E:A4:20:00:29||udhcp 1.36.1||||Ring|Doorbell"
)
# name  first MAC  second MAC  host name  vendor class  client id (hex): the phone that
# rotates its private MAC (lab.sh rotate)
rotator="rotator DA:7A:11:30:00:01 DA:7A:11:30:00:02 annas-phone android-dhcp-14 ff00a1b2c3d4e5f6"
# Two phones with the one generic host name (lab.sh twins)
twins=("twin1 DA:7A:11:40:00:01" "twin2 DA:7A:11:40:00:02")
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
    local tools=(ip dnsmasq busybox setpriv "$hook" "$presence" "$history" "$kivctl")
    [ "$evidence" = 1 ] && tools+=("$ident" "$ssdp_device" /usr/bin/python3 avahi-daemon dbus-daemon)
    for tool in "${tools[@]}"; do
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
    # A longer settling than the default: the lab's tests run side by side on a loaded
    # machine, where one lease's writes may lie further apart than on a gateway.
    # shellcheck disable=SC2046
    $(as_lab_user) "$history" --link-wait 5 --settle-ms 300 2>>"$run/history.log" &
    remember_pid kivhistory $!
    [ "$evidence" = 1 ] || return 0
    local pids
    pids=$(mdns_gateway_start "$run" "$gw" br0) || die "avahi-daemon did not start (see $run/avahi.log)"
    for pid in $pids; do remember_pid mdns "$pid"; done
    # shellcheck disable=SC2046
    DBUS_SYSTEM_BUS_ADDRESS=$(mdns_bus_address "$run") ip netns exec "$gw" $(as_lab_user) "$ident" --ssdp br0 \
        --local-rules /nonexistent --rules "${LAB_RULES:-$root/tools/kivident/kivident.rules}" \
        ${KIV_OUI_DIR:+--oui-dir "$KIV_OUI_DIR"} \
        2>>"$run/kivident.log" &
    remember_pid kivident $!
}

address_of() { ip -n "$(ns "$1")" -4 addr show dev eth0 | awk '/inet / {sub("/.*", "", $2); print $2}'; }

# One evidence client: its lease with the vendor class, host name and options of the
# system it plays, then its announcements from the leased address.
start_evidence_client() {
    local name mac host vendor options mdns ssdp
    IFS='|' read -r name mac host vendor options mdns ssdp _ <<<"$1"
    add_port "$name" "$mac"
    local args=(-f -R -i eth0 -s "$client_script" -t 10 -T 1)
    [ -n "$host" ] && args+=(-x "hostname:$host")
    [ -n "$vendor" ] && args+=(-V "$vendor")
    # shellcheck disable=SC2206
    args+=($options)
    ip netns exec "$(ns "$name")" busybox udhcpc "${args[@]}" >>"$run/udhcpc-$name.log" 2>&1 &
    remember_pid "udhcpc-$name" $!
}

start_announcers() {
    local name host mdns ssdp ip
    IFS='|' read -r name _ host _ _ mdns ssdp _ <<<"$1"
    ip=$(address_of "$name")
    if [ -n "$mdns" ]; then
        # shellcheck disable=SC2086
        ip netns exec "$(ns "$name")" /usr/bin/python3 "$root/scripts/lab-announce.py" "$ip" "${host:-$name}" $mdns \
            >>"$run/announce-$name.log" 2>&1 &
        remember_pid "announce-$name" $!
    fi
    if [ -n "$ssdp" ]; then
        local words=() word
        # shellcheck disable=SC2086
        for word in $ssdp; do words+=("$(printf '%b' "$word")"); done
        ip netns exec "$(ns "$name")" "$ssdp_device" eth0 "$ip" "${words[@]}" >>"$run/ssdp-$name.log" 2>&1 &
        remember_pid "ssdp-$name" $!
    fi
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
    prefix="${LAB_PREFIX:-kivlab}$$r$RANDOM"
    printf 'prefix=%q\n' "$prefix" > "$run/lab.env"
    : > "$run/pids"
    : > "$run/clients"
    : > "$run/evidence-clients"
    export Q7_STORE_DIR=$run/store
    start_gateway
    start_servers
    if [ -n "${LAB_WATCH:-}" ]; then
        # Every change of the store from here on, for the benchmarks (bench/ident_lab.sh).
        wait_for 50 test -s "$Q7_STORE_DIR/data.mdb" || true
        "$kivctl" watch --json > "$LAB_WATCH" 2>/dev/null &
        remember_pid watch $!
        sleep 0.3
    fi
    for line in "${clients[@]}"; do
        start_client "$line"
        echo "$line" | awk '{print "dhcp", $1, $2, $3, $4}' >> "$run/clients"
    done
    start_static_client
    echo "$static_client" | awk '{print "static", $1, $2, $3}' >> "$run/clients"
    if [ "$evidence" = 1 ]; then
        for line in "${evidence_clients[@]}"; do
            start_evidence_client "$line"
            echo "$line" >> "$run/evidence-clients"
        done
    fi
    for line in "${clients[@]}"; do
        local name; name=$(field "$line" 1)
        wait_for 150 has_address "$name" || die "$name got no lease (see $run/dnsmasq.log)"
    done
    if [ "$evidence" = 1 ]; then
        for line in "${evidence_clients[@]}"; do
            wait_for 150 has_address "${line%%|*}" || die "${line%%|*} got no lease (see $run/dnsmasq.log)"
            start_announcers "$line"
        done
    fi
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

# One udhcpc of a phone: host name, vendor class and, when given, its own client id.
start_phone() {  # name host vendor [client id]
    local args=(-f -R -i eth0 -s "$client_script" -x "hostname:$2" -V "$3" -t 10 -T 1 -O 43)
    [ -n "${4:-}" ] && args+=(-C -x "0x3d:$4")
    ip netns exec "$(ns "$1")" busybox udhcpc "${args[@]}" >>"$run/udhcpc-$1.log" 2>&1 &
    remember_pid "udhcpc-$1" $!
    wait_for 150 has_address "$1" || die "$1 got no lease (see $run/dnsmasq.log)"
}

# Releases the lease and stops the client (udhcpc -R releases when it is told to stop).
release() {
    local pid; pid=$(pid_of "udhcpc-$1")
    kill -TERM "$pid" 2>/dev/null || true
    wait_for 50 stopped "$pid" || true
}

lab_rotate() {
    load_state "$1"
    local name mac1 mac2 host vendor cid
    read -r name mac1 mac2 host vendor cid <<<"$rotator"
    if ! ip netns list | awk '{print $1}' | grep -qx "$(ns "$name")"; then
        add_port "$name" "$mac1"
        start_phone "$name" "$host" "$vendor" "$cid"
        return
    fi
    release "$name"
    ip -n "$(ns "$name")" link set eth0 down
    ip -n "$(ns "$name")" addr flush dev eth0
    ip -n "$(ns "$name")" link set eth0 address "$mac2"
    ip -n "$(ns "$name")" link set eth0 up
    start_phone "$name" "$host" "$vendor" "$cid"
}

lab_twins() {
    load_state "$1"
    local line name mac
    for line in "${twins[@]}"; do
        read -r name mac <<<"$line"
        add_port "$name" "$mac"
        start_phone "$name" android android-dhcp-14
        sleep 1  # its lease is in the list
        release "$name"
        ip netns del "$(ns "$name")"
    done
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

# label, type, brand, model and the evidence of the type, from `kivctl list --json`.
print_identities() {
    "$kivctl" list --json | /usr/bin/python3 -c '
import json, sys
rows = [("LABEL", "TYPE", "BRAND", "MODEL", "TYPE FROM")]
for d in json.load(sys.stdin):
    rows.append((d["label"], d["type"], d["display_brand_custom"] or d["device_brand"],
                 d["display_model_custom"] or d["device_model"], d["recognised"]["type"]["from"]))
widths = [max(len(r[i]) for r in rows) for i in range(4)]
for r in rows:
    print("  ".join(r[i].ljust(widths[i]) for i in range(4)) + "  " + r[4][:60])
'
}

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
    if [ "$evidence" = 1 ]; then
        count=$(( count + ${#evidence_clients[@]} ))
        wait_for 300 devices_listed "$count" || say "not every evidence client is listed yet"
        sleep 3  # the announcements and descriptions arrive within a second or two
        echo
        echo "== what kivident recognised (label, type, brand, model, and the evidence of the type)"
        print_identities
    fi
    local silent_mac released_mac
    silent_mac=$(awk -v n="$leaves_silently" '$2 == n {print $3}' "$run/clients")
    released_mac=$(awk -v n="$releases" '$2 == n {print $3}' "$run/clients")
    echo
    echo "== $leaves_silently ($silent_mac) leaves without a word, $releases ($released_mac) releases its lease"
    lab_depart "$demo_dir"
    wait_for 150 state_is "$released_mac" DOWN || say "$releases is not DOWN yet"
    wait_for 300 state_is "$silent_mac" DOWN || say "$leaves_silently is not DOWN yet"
    "$kivctl" list
    echo
    echo "== the household events kivhistory wrote"
    sed -n 's/^kivhistory: event [0-9]*: /  /p' "$run/history.log"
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
    rotate) [ $# -eq 2 ] || die "usage: lab.sh rotate DIR"; lab_rotate "$2" ;;
    twins) [ $# -eq 2 ] || die "usage: lab.sh twins DIR"; lab_twins "$2" ;;
    stop) [ $# -eq 2 ] || die "usage: lab.sh stop DIR"; lab_stop "$2" ;;
    *) die "usage: lab.sh [demo | web | start DIR | depart DIR | restart-dhcp DIR | rotate DIR | twins DIR | stop DIR]" ;;
esac
