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

# The sanitizer build compiles, at a lower priority, while the normal build's suites run: the C++
# tests, the web UI's tests and the benchmarks mostly wait on their peers, Wine, the window and the
# browser, so on a small machine the compiler takes the cores they leave, and the tests' own waits
# keep their margin. The fuzz runs (a small clang build, then one core for 30 s a reader) go the
# same way beside the sanitizer build's suite. Each background step reports after the foreground.
background=()
# Whatever ends this script ends the background steps with it.
end_background() {
  for pid in "${background[@]}"; do
    pkill -TERM -P "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
  done
}
trap end_background EXIT

echo "== sanitizer (ASan + UndefinedBehaviorSanitizer) build, beside the normal build's tests"
asan_log="$(mktemp "${TMPDIR:-/tmp}/pylo-asan-build-XXXXXX")"
(
  cmake -S "$here" -B "$here/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
    -DPYLO_SANITIZE=ON -DPYLO_BUILD_BENCH=OFF -DPYLO_BUILD_APP=OFF >/dev/null &&
    nice -n 10 ninja -C "$here/build-asan" ${JOBS:+-j "$JOBS"}
) >"$asan_log" 2>&1 &
asan_build=$!
background+=("$asan_build")

echo "== C++ tests"
(cd "$here/build" && ctest --output-on-failure -j "$jobs" --timeout 600)

if [ -f "$here/ui/package.json" ]; then
  echo "== web UI tests"
  (cd "$here/ui" && npm test --silent && npm run test:e2e --silent)
fi

# A short pass: each benchmark runs briefly, the program's start a few times instead of its 32, the
# tray's rounds once with short waits, the idle scan loop over 10,000 old replays in 3 short rounds.
echo "== benchmarks (short pass)"
for b in "$here"/build/bench/bench_*; do
  [ -x "$b" ] || continue
  PYLO_BENCH_STARTUP_RUNS=4 PYLO_BENCH_STARTUP_MEMORY_RUNS=2 PYLO_BENCH_TRAY_RUNS=1 PYLO_BENCH_TRAY_IDLE_SECONDS=2 \
    PYLO_BENCH_TRAY_SETTLE_SECONDS=3 PYLO_BENCH_RESCAN_REPLAYS=10000 PYLO_BENCH_RESCAN_PASSES=15 PYLO_BENCH_RESCAN_ROUNDS=3 \
    "$b" --benchmark_min_time=0.05
done

echo "== waiting for the sanitizer build"
if ! wait "$asan_build"; then
  cat "$asan_log"
  echo "the sanitizer build failed"
  exit 1
fi
tail -n 1 "$asan_log"
rm -f "$asan_log"

fuzz=""
if [ -x "$here/scripts/fuzz.sh" ]; then
  fuzz_log="$(mktemp "${TMPDIR:-/tmp}/pylo-fuzz-XXXXXX")"
  nice -n 10 "$here/scripts/fuzz.sh" >"$fuzz_log" 2>&1 &
  fuzz=$!
  background+=("$fuzz")
fi

echo "== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
(cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs" --timeout 900 -LE no-sanitize)

if [ -n "$fuzz" ]; then
  echo "== fuzzing the file readers"
  fuzz_status=0
  wait "$fuzz" || fuzz_status=$?
  cat "$fuzz_log"
  rm -f "$fuzz_log"
  [ "$fuzz_status" -eq 0 ] || exit "$fuzz_status"
fi
trap - EXIT
