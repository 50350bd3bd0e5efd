#!/usr/bin/env bash
# Builds the libFuzzer targets of the file readers with clang and runs each for a while on a copy
# of its seed corpus (the real osu! files of the fixtures). Exits non-zero when any target finds
# a crash, a leak or a sanitizer report; the failing inputs are kept and named at the end.
#
#   scripts/fuzz.sh [build-dir]        FUZZ_SECONDS (default 30) sets the time per target.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build-fuzz}"
seconds="${FUZZ_SECONDS:-30}"
if [ -d "$here/tests/fixtures/osu" ]; then fixtures="$here/tests/fixtures/osu"; else fixtures="$here/../shared/fixtures/osu"; fi

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DPYLO_FUZZ=ON -DPYLO_BUILD_SHELL=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" fuzz_osr fuzz_osu_db fuzz_osu_file

work="$(mktemp -d "${TMPDIR:-/tmp}/pylo-fuzz-XXXXXX")"
mkdir -p "$work/artifacts"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

# target, max input length, seed files
run() {
  local target="$1" max_len="$2"
  shift 2
  local corpus="$work/corpus-$target"
  mkdir -p "$corpus"
  cp "$@" "$corpus/"
  echo "== $target: ${seconds}s, $(ls "$corpus" | wc -l) seeds"
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/$target-" "$corpus" \
      >"$work/$target.log" 2>&1; then
    echo "!! $target failed; log: $work/$target.log"
    tail -n 40 "$work/$target.log"
    return 1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$work/$target.log" || true
}

failed=0
run osr 131072 "$fixtures"/replays/*/*.osr || failed=1
run osu_db 65536 "$fixtures/db/osu!.db__geardung_v20160403_noentrysize.db" || failed=1
run osu_file 16384 "$fixtures"/maps/*/*.osu "$fixtures"/maps/mania/synthetic/*.osu || failed=1

if [ "$failed" -ne 0 ]; then
  echo "fuzzing found problems; inputs and logs kept in $work"
  exit 1
fi
rm -rf "$work"
echo "fuzzing passed"
