#!/usr/bin/env bash
# Builds the benchmarks optimised (Release: -O3 -DNDEBUG) and runs each of
# them; every benchmark is bounded in time and prints its own table, with
# the ratios of each round against its baseline as min / median / max, quiet
# and loaded. Last, the whole bridge with 50,000 gateways (memory per gateway
# and threads; it skips itself with the reason where it cannot run here).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERROWICK_BENCH=ON >/dev/null
cmake --build build-bench -j "$jobs"
shopt -s nullglob
ran=0
for b in build-bench/bin/bench_*; do
  printf '\n==> %s\n' "$(basename "$b")"
  "$b"
  ran=$((ran + 1))
done
[ "$ran" -gt 0 ] || echo "no benchmarks built"
if [ -x build-bench/bin/bench_bridge ]; then
  printf '\n==> bench_bridge --gateways 50000\n'
  build-bench/bin/bench_bridge --gateways 50000 --rounds 1 --seconds 10 --rate-per-gateway 1
fi
