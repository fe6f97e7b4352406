#!/usr/bin/env bash
# The main job: the local TTN stand-in and the bridge wired to it.
# Extra arguments go to the bridge (for example --log-level 5).
set -euo pipefail
cd "$(dirname "$0")/.."

udp_port=${FERROWICK_UDP_PORT:-1700}
metrics_bind=${FERROWICK_METRICS_BIND:-127.0.0.1:9810}
events=build/localnet.log

echo "==> Starting the local TTN stand-in (discovery, router, account server on loopback)"
build/bin/ferrowick-localnet --router 127.0.0.1:0 --discovery 127.0.0.1:0 --account 127.0.0.1:0 \
  >"$events" 2>build/localnet.err &
localnet=$!
bridge=
cleanup() {
  [ -n "$bridge" ] && kill -TERM "$bridge" 2>/dev/null && wait "$bridge" 2>/dev/null
  kill -TERM "$localnet" 2>/dev/null
  wait "$localnet" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

ready=
for _ in $(seq 200); do
  ready=$(grep -m1 '"event":"ready"' "$events" 2>/dev/null || true)
  [ -n "$ready" ] && break
  kill -0 "$localnet" 2>/dev/null || { cat build/localnet.err >&2; exit 1; }
  sleep 0.05
done
[ -n "$ready" ] || { echo "the local TTN stand-in did not start" >&2; exit 1; }
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" <<<"$ready"; }
discovery=$(field discovery)
account=$(field account)

echo "Gateways: point the packet forwarder at this host, UDP port $udp_port (server_address, serv_port_up, serv_port_down)"
echo "Uplinks:  every message the local router receives is a JSON line in $events (tail -f $events)"
echo "Metrics:  http://$metrics_bind/metrics (Prometheus text), /healthz, /readyz"
echo "==> Starting the bridge; its log follows (Ctrl-C stops both)"

build/bin/ferrowick --udp-bind "0.0.0.0:$udp_port" --ttn-discovery-server "$discovery" --ttn-router dev \
  --ttn-account-server "http://$account" --metrics-bind "$metrics_bind" "$@" &
bridge=$!
set +e
wait "$bridge"
status=$?
bridge=
exit "$status"
