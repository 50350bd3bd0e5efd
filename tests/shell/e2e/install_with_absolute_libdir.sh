#!/bin/sh
# Configures the program with an absolute CMAKE_INSTALL_LIBDIR (as /usr/lib64 is), builds and
# installs it into a scratch prefix, and checks that the installed program opens its window's
# module from there. Run on a display and session bus of its own (run_with_xvfb.sh):
#   install_with_absolute_libdir.sh SOURCE_DIR UI_DIST CMAKE
set -eu
source_dir=$1
ui_dist=$2
cmake=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/pylo-libdir.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

prefix=$work/usr
libdir=$prefix/lib64
# The interface already built, embedded as it is: the build needs no npm of its own.
cp -r "$ui_dist" "$work/ui-dist"
"$cmake" -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYLO_BUILD_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR="$libdir" -DPYLO_UI_DIST="$work/ui-dist" \
  > "$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/build" --target pylo pylo_desktop_icons pylo_desktop_exec -j "${PYLO_INSTALL_TEST_JOBS:-4}" \
  > "$work/build.log" 2>&1 || { tail -n 50 "$work/build.log"; exit 1; }
"$cmake" --install "$work/build" > "$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
module=$libdir/pylo/pylo-window.so
if [ ! -f "$module" ]; then
  echo "the module was not installed in $libdir/pylo" >&2
  exit 1
fi

mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
  XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/run \
  "$prefix/bin/pylo" > "$work/pylo.log" 2>&1 &
pid=$!
# The window is shown at the start: the program has opened the module once it maps it.
tries=0
while ! grep -qF "$module" "/proc/$pid/maps" 2>/dev/null; do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the installed program ended without opening $module:" >&2
    cat "$work/pylo.log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  if [ "$tries" -gt 1200 ]; then
    echo "the installed program did not open $module within two minutes:" >&2
    cat "$work/pylo.log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "the installed program opened $module"
