#!/usr/bin/env bash
# Builds the web UI and the native program into build/ (or the folder given as $1).
# Extra CMake arguments may follow.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
shift || true
if [ -f "$here/ui/package.json" ]; then
  (cd "$here/ui" && npm run build --silent)
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
ninja -C "$build"
