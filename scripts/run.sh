#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and starts Pylo Desktop Client.
# Arguments are passed to the program (for example --minimized-to-tray).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build"
exec "$here/build/src/shell/pylo" "$@"
