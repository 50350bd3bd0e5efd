#!/bin/sh
# Configures a copy of the source tree that has no built web user interface, as a fresh clone
# has none: without npm, configure must stop and say how to build it; with npm, the build must
# build it (the embedded table waits for the UI build).
#
#   web_ui_configure_test.sh SOURCE_DIR CMAKE NINJA
set -eu
source_dir=$1
cmake=$2
ninja=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/pylo-ui-configure.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
tar -C "$source_dir" --exclude=./.git --exclude='./build*' --exclude=./test-artifacts \
  --exclude=./ui/dist --exclude=./ui/node_modules --exclude=./tests/peer/node_modules -cf - . |
  tar -C "$work/src" -xf -

configure() {
  dir=$1
  shift
  "$cmake" -S "$work/src" -B "$dir" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" -DCMAKE_BUILD_TYPE=Release \
    -DPYLO_BUILD_BENCH=OFF "$@" >"$dir.log" 2>&1
}

# Without npm.
if configure "$work/no-npm" -DPYLO_NPM="$work/no-such-npm"; then
  echo "FAIL: configure succeeded without a built web user interface and without npm"
  cat "$work/no-npm.log"
  exit 1
fi
# CMake wraps its messages: the words are looked for with the lines joined.
said=$(tr -s ' \n' '  ' <"$work/no-npm.log")
for words in "No built web user interface" "npm ci && npm run build"; do
  case "$said" in
    *"$words"*) ;;
    *) echo "FAIL: configure did not say \"$words\""; cat "$work/no-npm.log"; exit 1 ;;
  esac
done

# With npm: the embedded table depends on the UI build, which runs the UI's own build.
configure "$work/with-npm" || { cat "$work/with-npm.log"; exit 1; }
query=$("$ninja" -C "$work/with-npm" -t query src/shell/generated/web_assets.cpp)
echo "$query" | grep -q "ui-dist.stamp" || { echo "FAIL: the embedded table does not wait for the UI build"; echo "$query"; exit 1; }
commands=$("$ninja" -C "$work/with-npm" -t commands src/shell/generated/ui-dist.stamp)
echo "$commands" | grep -q "BuildWebUi.cmake" || { echo "FAIL: no UI build step"; echo "$commands"; exit 1; }
echo "ok"
