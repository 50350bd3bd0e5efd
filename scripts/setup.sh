#!/usr/bin/env bash
# Installs every Debian package the project needs (idempotent) and the web UI's npm packages.
# Runs as root (or with sudo available) on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsimdjson-dev libzip-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libfontconfig-dev
  xvfb xauth weston dbus xdg-utils imagemagick libx11-dev libxtst-dev libsecret-1-dev gnome-keyring
  zip unzip python3 chromium fonts-dejavu-core curl ffmpeg valgrind
  wine wine64 gcc-mingw-w64-x86-64-win32
  librsvg2-bin desktop-file-utils appstream
)
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$here/ui/package-lock.json" ]; then
  if [ ! -d "$here/ui/node_modules" ] || [ "$here/ui/package-lock.json" -nt "$here/ui/node_modules/.package-lock.json" ]; then
    (cd "$here/ui" && npm ci --no-audit --no-fund)
  fi
fi
# The Socket.IO server that the worker socket tests talk to.
if [ -f "$here/tests/peer/package-lock.json" ]; then
  if [ ! -d "$here/tests/peer/node_modules" ] || [ "$here/tests/peer/package-lock.json" -nt "$here/tests/peer/node_modules/.package-lock.json" ]; then
    (cd "$here/tests/peer" && npm ci --no-audit --no-fund)
  fi
fi
