#!/usr/bin/env bash
# Builds the native program into build/ (or the folder given as $1); the CMake build builds the
# web UI (ui/) itself. Extra CMake arguments may follow.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
shift || true
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
ninja -C "$build"
