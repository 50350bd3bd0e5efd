#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the program and installs it as a desktop application:
# the program, its desktop entry (the app menu's "Pylo Desktop Client"), its icons and its
# AppStream metainfo. PREFIX says where (default: ~/.local for a user, /usr/local as root); JOBS
# sets the number of compiles at once.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -z "${PREFIX:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then PREFIX=/usr/local; else PREFIX="$HOME/.local"; fi
fi

"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build" pylo pylo_desktop_icons pylo_desktop_exec
cmake --install "$here/build" --prefix "$PREFIX"
# The desktop's caches of icons and entries, where they are kept (both are optional).
if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$PREFIX/share/icons/hicolor/index.theme" ]; then
  gtk-update-icon-cache --quiet "$PREFIX/share/icons/hicolor" || true
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database --quiet "$PREFIX/share/applications" || true
fi
echo "Installed Pylo Desktop Client under $PREFIX: start it from the desktop's app menu, or run $PREFIX/bin/pylo"
