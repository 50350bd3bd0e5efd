#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the program (and the web UI it embeds, nothing else)
# and starts Pylo Desktop Client. Arguments are passed to the program (for example
# --minimized-to-tray). JOBS sets how many compiles run at once.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The program needs a desktop session; say so before a long build rather than after it.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "cannot open a display: start Pylo Desktop Client from a desktop session (DISPLAY or WAYLAND_DISPLAY is not set)" >&2
  exit 1
fi

# One core stays free for the desktop, and no more compiles run than memory holds (one can take
# up to 2 GB).
if [ -z "${JOBS:-}" ]; then
  cores="$(nproc)"
  memory_gb="$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)"
  JOBS=$((cores > 1 ? cores - 1 : 1))
  if [ "$((memory_gb / 2))" -lt "$JOBS" ]; then JOBS=$((memory_gb / 2)); fi
  if [ "$JOBS" -lt 1 ]; then JOBS=1; fi
fi
export JOBS

"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build" pylo
exec "$here/build/src/shell/pylo" "$@"
