#!/usr/bin/env bash
# A round trip in a few lines: a simulated gateway sends uplinks through the
# bridge to the local TTN stand-in, which answers each with a downlink that
# comes back out of the gateway.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

build/bin/ferrowick-localnet --router 127.0.0.1:0 --discovery 127.0.0.1:0 --account 127.0.0.1:0 \
  --echo-downlink >"$work/localnet.log" 2>"$work/localnet.err" &
pids+=($!)
for _ in $(seq 200); do grep -q '"event":"ready"' "$work/localnet.log" && break; sleep 0.05; done
ready=$(grep -m1 '"event":"ready"' "$work/localnet.log")
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" <<<"$ready"; }

port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
build/bin/ferrowick --udp-bind "127.0.0.1:$port" --ttn-discovery-server "$(field discovery)" --ttn-router dev \
  --ttn-account-server "http://$(field account)" 2>"$work/bridge.log" &
pids+=($!)
for _ in $(seq 200); do grep -qs 'starting gateway udp listener' "$work/bridge.log" && break; sleep 0.05; done
sleep 0.2

echo "local TTN stand-in: router $(field router); bridge: UDP 127.0.0.1:$port"
echo "simulated gateway aa555a0000000001: an uplink every half second for two seconds"
build/bin/ferrowick-gwsim --bridge "127.0.0.1:$port" --duration 1.8 --rate 2 --stat-interval 0 >"$work/gwsim.txt"
sleep 0.3

python3 - "$work" <<'PY'
import json, re, sys
work = sys.argv[1]
for line in open(f"{work}/localnet.log"):
    e = json.loads(line)
    if e["event"] == "uplink":
        m = e["message"]; g = m.get("gateway_metadata", {}); l = m.get("protocol_metadata", {}).get("lorawan", {})
        print(f"  router got uplink from {e['id']}: payload {m.get('payload','')} at {int(g.get('frequency', 0))/1e6} MHz, {l.get('data_rate','')}, rssi {g.get('rssi', 0)}")
bridge = open(f"{work}/bridge.log").read()
print(f"  router answered with downlinks; bridge sent {len(re.findall('type=PullResp', bridge))} PULL_RESP to the gateway")
print(f"  gateway acknowledged {len(re.findall('tx ack received', bridge))} of them with TX_ACK")
PY
echo "simulator summary:"
sed 's/^/  /' "$work/gwsim.txt"
