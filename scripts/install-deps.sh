#!/usr/bin/env bash
# Installs the Debian packages the build needs, and only those that are missing;
# with --test also those that only the tests use. Safe to run again: it does
# nothing when everything is present.
set -euo pipefail

# What building, running and packaging the bridge needs (make run, make build,
# make package), the unit-test and benchmark libraries included, since the
# build configures every target.
packages=(
  build-essential cmake ninja-build pkg-config
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler libabsl-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  libsimdjson-dev rapidjson-dev nlohmann-json3-dev libcli11-dev libfmt-dev libjemalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3
  libmicrohttpd-dev libsystemd-dev dpkg-dev file
)
# What only the tests run: the second compiler (fuzz targets), the
# monitoring server, systemd-analyze, the web server in front of two bridges,
# the network-namespace tools and the browser that draws the status page.
test_packages=(
  clang libclang-rt-dev
  prometheus systemd
  nginx libnginx-mod-stream iproute2 nftables
  chromium
)
case "${1:-}" in
  --test) packages+=("${test_packages[@]}") ;;
  "") ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing Debian packages: ${missing[*]}"
# The load-balancer test runs its own nginx with its own configuration, the
# metrics test its own Prometheus server: the packages' services must not
# start (and take ports 80 and 9090) when they are installed, nor at the next
# boot. policy-rc.d refuses the start during the install; a policy the
# machine already has is left as it is.
services=()
for p in "${missing[@]}"; do case "$p" in nginx | prometheus) services+=("$p") ;; esac; done
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
install_missing() {
  local policy=""
  if [ ${#services[@]} -gt 0 ] && [ ! -e /usr/sbin/policy-rc.d ]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | as_root tee "$policy" >/dev/null
    as_root chmod 755 "$policy"
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  local rc=0
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" || rc=$?
  [ -n "$policy" ] && as_root rm -f "$policy"
  if [ ${#services[@]} -gt 0 ] && [ $rc -eq 0 ] && command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    as_root systemctl disable --now "${services[@]}" >/dev/null 2>&1 || true
  fi
  return $rc
}
if [ "$(id -u)" -eq 0 ] || { command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; }; then
  install_missing
else
  echo "Some packages are missing. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
