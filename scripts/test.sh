#!/usr/bin/env bash
# Builds and runs every test: once as is, once under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrent modules under ThreadSanitizer,
# and a short smoke run of each fuzz target. Ends with one line
# "N passed, M failed" over all of the stages; a stage that cannot even be
# built counts as one failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

passed=0
failed=0
log=$(mktemp)
closing() {
  status=$?
  rm -f "$log"
  # Whatever ended the run, the closing line is its last.
  [ "$status" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
  printf '\n%d passed, %d failed\n' "$passed" "$failed"
  exit "$status"
}
trap closing EXIT

step() { printf '\n==> %s\n' "$*"; }

# ctest with its output kept, then its figures added to the totals.
run_ctest() {
  local rc=0
  "$@" 2>&1 | tee "$log" || rc=$?
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -n "$line" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
  elif [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
  fi
  return "$rc"
}

# A GoogleTest binary run whole, its figures added to the totals.
run_gtest() {
  local rc=0
  "$@" 2>&1 | tee "$log" || rc=$?
  local p f
  p=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\..*/\1/p' "$log" | tail -1)
  f=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:.*/\1/p' "$log" | tail -1)
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  if [ "$rc" -ne 0 ] && [ -z "$f" ]; then failed=$((failed + 1)); fi
  return "$rc"
}

step "build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
step "tests"
run_ctest ctest --test-dir build --output-on-failure -j "$jobs"

step "build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFERROWICK_SANITIZE=ON -DFERROWICK_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
step "tests under ASan and UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest ctest --test-dir build-asan --output-on-failure -j "$jobs"

# Our own concurrent code under ThreadSanitizer, the TTN side with gRPC
# included. Debian's gRPC and Abseil are not instrumented: what their own
# threads synchronise is invisible to TSan, and tests/tsan.supp says which
# reports that leaves and why each is suppressed.
tsan_targets=(common_test lorawan_test ttn_meter_test ttn_tls_test)
[ -f tools/localnet/CMakeLists.txt ] && tsan_targets+=(ttn_test)
[ -f gateway/CMakeLists.txt ] && tsan_targets+=(gateway_test)
[ -f ops/CMakeLists.txt ] && tsan_targets+=(ops_test)
[ -f cmd/ferrowick/CMakeLists.txt ] && tsan_targets+=(ferrowick_test)
step "build with ThreadSanitizer: ${tsan_targets[*]}"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFERROWICK_TSAN=ON -DFERROWICK_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
step "tests under TSan"
for t in "${tsan_targets[@]}"; do
  # Death tests re-run the binary: a fork of a process with threads cannot
  # start threads under TSan.
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" \
    run_gtest "build-tsan/tests/$t" --gtest_brief=1 --gtest_death_test_style=threadsafe
done

# clang's thread-safety analysis over the code whose locks are annotated
# (ABSL_GUARDED_BY and the rest), as errors; only those objects are built,
# so that the step stays small. It counts as one test.
tsa_objects=(ferrowick_common ferrowick_ttn_meter ferrowick_ttn_account
  backend/thethingsnetwork/CMakeFiles/ferrowick_ttn.dir/backend.cpp.o
  backend/thethingsnetwork/CMakeFiles/ferrowick_ttn.dir/session.cpp.o
  backend/thethingsnetwork/CMakeFiles/ferrowick_ttn.dir/send_stream.cpp.o
  backend/thethingsnetwork/CMakeFiles/ferrowick_ttn.dir/downlink_stream.cpp.o
  backend/thethingsnetwork/CMakeFiles/ferrowick_ttn.dir/gateway_client.cpp.o
  backend/thethingsnetwork/CMakeFiles/ferrowick_ttn.dir/router_conn.cpp.o
  backend/thethingsnetwork/CMakeFiles/ferrowick_ttn.dir/queue_gatherer.cpp.o
  cmd/ferrowick/CMakeFiles/ferrowick_cmd.dir/process_tuning.cpp.o)
step "clang -Wthread-safety"
cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DFERROWICK_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety" >/dev/null
if cmake --build build-tsa -j "$jobs" --target "${tsa_objects[@]}"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  exit 1
fi

# Each fuzz target's run counts as one test.
fuzz_rc=0
FUZZ_SECONDS=${FUZZ_SECONDS:-5} bash scripts/fuzz.sh 2>&1 | tee "$log" || fuzz_rc=$?
ran=$(grep -c '^==> fuzz_' "$log" || true)
if [ "$fuzz_rc" -eq 0 ]; then
  passed=$((passed + ran))
else
  passed=$((passed + (ran > 0 ? ran - 1 : 0)))
  failed=$((failed + 1))
  exit "$fuzz_rc"
fi

step "all tests passed"
