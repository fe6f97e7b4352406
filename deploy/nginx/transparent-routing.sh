#!/bin/sh
# Policy routing on the nginx host for ferrowick-stream-transparent.conf.
#
# nginx sends each gateway's datagrams to the bridges from the gateway's own
# address, so the bridges answer that address. These rules deliver those
# answers to nginx itself instead of forwarding them: the bridges' UDP
# replies (from their port) and their ICMP errors. Without the ICMP rule a
# dead bridge's "port unreachable" never reaches nginx and nginx never fails
# over. Each bridge host must route the gateways' addresses through the nginx
# host (for instance its default route).
#
#   BRIDGES=10.17.2.0/24 PORT=1700 TABLE=1700 sh transparent-routing.sh [del]
#
# Run it again with "del" to remove the rules. Needs CAP_NET_ADMIN; not kept
# across reboots (put it in your network configuration).
set -eu
bridges=${BRIDGES:-10.17.2.0/24}
port=${PORT:-1700}
table=${TABLE:-1700}
op=${1:-add}

ip rule "$op" from "$bridges" ipproto udp sport "$port" lookup "$table" priority 1700
ip rule "$op" from "$bridges" ipproto icmp lookup "$table" priority 1701
ip route "$op" local 0.0.0.0/0 dev lo table "$table"
