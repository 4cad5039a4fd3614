#!/bin/sh
# udhcpc's event script for the lab's clients: put the leased address on the interface,
# or take it off.
case "$1" in
    deconfig) ip -4 addr flush dev "$interface" ;;
    bound|renew)
        ip -4 addr flush dev "$interface"
        ip addr add "$ip/${mask:-24}" dev "$interface"
        ;;
esac
exit 0
