#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test: the C++ suites in a
# normal and in a sanitizer (ASan + UBSan) build, the web UI's unit and browser tests, the
# readers' fuzz runs and a short pass of the benchmarks.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
"$here/scripts/setup.sh"

echo "== build"
"$here/scripts/build.sh" "$here/build"

echo "== C++ tests"
(cd "$here/build" && ctest --output-on-failure -j "$jobs" --timeout 600)

echo "== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S "$here" -B "$here/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
  -DPYLO_SANITIZE=ON -DPYLO_BUILD_BENCH=OFF -DPYLO_BUILD_APP=OFF >/dev/null
ninja -C "$here/build-asan" ${JOBS:+-j "$JOBS"}
(cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs" --timeout 900 -LE no-sanitize)

if [ -f "$here/ui/package.json" ]; then
  echo "== web UI tests"
  (cd "$here/ui" && npm test --silent && npm run test:e2e --silent)
fi

if [ -x "$here/scripts/fuzz.sh" ]; then
  echo "== fuzzing the file readers"
  "$here/scripts/fuzz.sh"
fi

echo "== benchmarks (short pass)"
for b in "$here"/build/bench/bench_*; do
  [ -x "$b" ] || continue
  "$b" --benchmark_min_time=0.05
done
