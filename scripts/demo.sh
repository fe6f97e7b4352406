#!/usr/bin/env bash
# A round trip in a few lines: a simulated gateway sends one real LoRaWAN
# data uplink through the bridge to the local TTN stand-in, whose router
# answers with a downlink that comes back out of the gateway.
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

# The device's session: address and keys (demo values), frame counter 1.
devaddr=26011bda
nwkskey=2b7e151628aed2a6abf7158809cf4f3c
appskey=000102030405060708090a0b0c0d0e0f
text="hello, ferrowick"

# An unconfirmed data uplink on port 1, its payload encrypted with the
# application session key and signed with the network session key (AES and
# CMAC from the openssl command).
phy=$(python3 - "$devaddr" "$nwkskey" "$appskey" "$text" <<'PY'
import subprocess, sys
devaddr, nwk, app, text = bytes.fromhex(sys.argv[1])[::-1], sys.argv[2], sys.argv[3], sys.argv[4].encode()
fcnt, port = 1, 1
def ecb(key, data):
    return subprocess.run(["openssl", "enc", "-aes-128-ecb", "-nopad", "-K", key], input=data,
                          capture_output=True, check=True).stdout
blocks = b"".join(bytes([1, 0, 0, 0, 0, 0]) + devaddr + fcnt.to_bytes(4, "little") + bytes([0, i + 1])
                  for i in range((len(text) + 15) // 16))
enc = bytes(a ^ b for a, b in zip(text, ecb(app, blocks)))
msg = bytes([0x40]) + devaddr + bytes([0]) + fcnt.to_bytes(2, "little") + bytes([port]) + enc
b0 = bytes([0x49, 0, 0, 0, 0, 0]) + devaddr + fcnt.to_bytes(4, "little") + bytes([0, len(msg)])
mic = subprocess.run(["openssl", "mac", "-cipher", "AES-128-CBC", "-macopt", "hexkey:" + nwk, "-in", "/dev/stdin",
                      "CMAC"], input=b0 + msg, capture_output=True, check=True).stdout.decode().strip()
print((msg.hex() + mic[:8]).lower())
PY
)

build/bin/ferrowick-localnet --router 127.0.0.1:0 --discovery 127.0.0.1:0 --account 127.0.0.1:0 \
  --echo-downlink >"$work/localnet.log" 2>"$work/localnet.err" &
pids+=($!)
for _ in $(seq 200); do grep -q '"event":"ready"' "$work/localnet.log" && break; sleep 0.05; done
ready=$(grep -m1 '"event":"ready"' "$work/localnet.log")
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" <<<"$ready"; }

build/bin/ferrowick --udp-bind 127.0.0.1:0 --metrics-bind 127.0.0.1:0 --ttn-discovery-server "$(field discovery)" \
  --ttn-router dev --ttn-account-server "http://$(field account)" 2>"$work/bridge.log" &
pids+=($!)
for _ in $(seq 200); do grep -qs 'starting gateway udp listener' "$work/bridge.log" && break; sleep 0.05; done
addr() { sed -n "s/.*msg=\"$1\" addr=\"\{0,1\}\([^\" ]*\).*/\1/p" "$work/bridge.log" | head -1; }
udp=$(addr "gateway: starting gateway udp listener")
metrics=$(addr "metrics endpoint listening")
for _ in $(seq 200); do curl -fs "http://$metrics/readyz" >/dev/null 2>&1 && break; sleep 0.05; done

echo "local TTN stand-in: router $(field router); bridge: UDP $udp, metrics http://$metrics/metrics"
echo
echo "1. The simulated gateway aa555a0000000001 receives this frame over the air (devaddr $devaddr, FCnt 1):"
echo "   $phy"
echo "   which the frame tool decodes, checking its MIC and decrypting its payload (\"$text\"):"
build/bin/ferrowick-frame --nwk-s-key "$nwkskey" --app-s-key "$appskey" --fcnt 1 "$phy" | sed 's/^/   /'
build/bin/ferrowick-gwsim --bridge "$udp" --payload "$phy" --rate 0.5 --duration 1.5 --stat-interval 0 \
  --linger 1 --show-downlinks >"$work/gwsim.txt"

echo
echo "2. The bridge sent it on; the router got:"
python3 - "$work/localnet.log" <<'PY'
import base64, json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e["event"] == "uplink":
        m = e["message"]; g = m.get("gateway_metadata", {}); l = m.get("protocol_metadata", {}).get("lorawan", {})
        print(f"   uplink from {e['id']}: payload {base64.b64decode(m.get('payload', '')).hex()} "
              f"at {int(g.get('frequency', 0)) / 1e6} MHz, {l.get('data_rate', '')}, rssi {g.get('rssi', 0)}")
PY

echo
echo "3. The router answered (the stand-in echoes the frame as a downlink); the gateway got this PULL_RESP:"
down=$(sed -n 's/^downlink //p' "$work/gwsim.txt" | head -1)
if [ -z "$down" ]; then
  echo "   (no downlink came back)"
else
  echo "   $down"
  data=$(python3 -c 'import base64, json, sys; print(base64.b64decode(json.loads(sys.argv[1])["txpk"]["data"]).hex())' "$down")
  echo "   its frame, $data, decoded by the frame tool:"
  build/bin/ferrowick-frame --nwk-s-key "$nwkskey" --app-s-key "$appskey" --fcnt 1 "$data" |
    python3 -c "import json, sys; f = json.load(sys.stdin); print('   %s, devaddr %s, FCnt %d, MIC valid %s, payload %r' % (f['mtype'], f['dev_addr'], f['fcnt'], f['mic_valid'], bytes.fromhex(f['frm_payload']).decode(errors='replace')))"
fi

echo
echo "4. What the bridge counted (from its metrics endpoint):"
curl -fs "http://$metrics/metrics" | grep -E '^ferrowick_(uplinks_(received|forwarded)_total|downlinks_sent_total|tx_acks_total\{error="NONE"\}) ' |
  sed 's/^/   /'
echo
echo "simulator summary:"
sed '/^downlink /d; s/^/  /' "$work/gwsim.txt"
