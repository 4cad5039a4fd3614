# Sourced by scripts/lab.sh and tests/ident/mdns_net.sh: a gateway namespace's own D-Bus
# system bus and avahi-daemon (in a private /run, so no other avahi-daemon or bus of the
# machine is touched), for kivident to listen to mDNS through.
#
#   mdns_gateway_start DIR NETNS INTERFACE   starts both; prints the PIDs to stop on stdout
#   mdns_bus_address DIR                     the bus for kivident (DBUS_SYSTEM_BUS_ADDRESS)
# Returns 77 when dbus-daemon or avahi-daemon is missing.

mdns_bus_address() { echo "unix:path=$1/bus"; }

mdns_gateway_start() {
    local dir=$1 netns=$2 interface=$3
    command -v dbus-daemon >/dev/null && command -v avahi-daemon >/dev/null || return 77
    cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/><allow user="*"/>
  </policy>
</busconfig>
CONF
    cat > "$dir/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=$interface
enable-dbus=yes
ratelimit-interval-usec=0
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
CONF
    dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >/dev/null 2>>"$dir/dbus.log" &
    echo $!
    for _ in $(seq 50); do [ -S "$dir/bus" ] && break; sleep 0.1; done
    ip netns exec "$netns" unshare --mount --propagation private sh -c \
        "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && \
         DBUS_SYSTEM_BUS_ADDRESS=$(mdns_bus_address "$dir") exec avahi-daemon --no-drop-root --no-chroot \
         --no-rlimits --no-proc-title -f $dir/avahi.conf" >>"$dir/avahi.log" 2>&1 &
    echo $!
    for _ in $(seq 100); do
        grep -q "Server startup complete" "$dir/avahi.log" 2>/dev/null && return 0
        sleep 0.1
    done
    cat "$dir/avahi.log" >&2
    return 1
}
