#!/usr/bin/env bash
# Builds and runs every test: once as is, once under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrent modules under ThreadSanitizer,
# and a short smoke run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

step() { printf '\n==> %s\n' "$*"; }

step "build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
step "tests"
ctest --test-dir build --output-on-failure -j "$jobs"

step "build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFERROWICK_SANITIZE=ON -DFERROWICK_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
step "tests under ASan and UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# Our own concurrent code (hand-over, pool, clock, registry, meters) under
# ThreadSanitizer; gRPC is not built for it, so only modules without it.
tsan_targets=(common_test lorawan_test ttn_meter_test)
[ -f gateway/CMakeLists.txt ] && tsan_targets+=(gateway_test)
step "build with ThreadSanitizer: ${tsan_targets[*]}"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFERROWICK_TSAN=ON -DFERROWICK_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
step "tests under TSan"
for t in "${tsan_targets[@]}"; do
  TSAN_OPTIONS=halt_on_error=1 "build-tsan/tests/$t" --gtest_brief=1
done

FUZZ_SECONDS=${FUZZ_SECONDS:-5} bash scripts/fuzz.sh

step "all tests passed"
