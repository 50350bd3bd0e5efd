#!/usr/bin/env bash
# Builds into build/ (or the folder given as $1): the targets named after it, or every target
# when none is named. The CMake build builds the web UI (ui/) itself. JOBS sets how many
# compiles run at once (ninja's default, one per core and two more, when unset).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
shift || true
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" ${JOBS:+-j "$JOBS"} "$@"
