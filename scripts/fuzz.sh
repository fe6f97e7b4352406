#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS on
# its seed corpus (fuzz/corpus/<target>). Any crash, leak or sanitizer
# report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
seconds=${FUZZ_SECONDS:-5}

printf '\n==> build fuzz targets (clang, libFuzzer)\n'
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFERROWICK_FUZZ=ON -DFERROWICK_BENCH=OFF >/dev/null
targets=$(cmake --build build-fuzz --target help | sed -n 's/^\(fuzz_[a-z0-9_]*\):.*/\1/p' | sort -u)
if [ -z "$targets" ]; then
  echo "no fuzz targets yet"
  exit 0
fi
cmake --build build-fuzz -j "$jobs" --target $targets
for t in $targets; do
  corpus="fuzz/corpus/${t#fuzz_}"
  work=$(mktemp -d)
  seeds=()
  [ -d "$corpus" ] && seeds=("$corpus")
  printf '==> %s for %ss\n' "$t" "$seconds"
  (cd "$work" && "$OLDPWD/build-fuzz/fuzz/$t" -max_total_time="$seconds" -print_final_stats=0 \
      "$work" "${seeds[@]/#/$OLDPWD/}" 2>"$work/log" >/dev/null) || { tail -40 "$work/log"; exit 1; }
  rm -rf "$work"
done
