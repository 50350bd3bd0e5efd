#!/bin/sh
# Runs a command on a virtual X display of its own and a private session bus:
#   run_with_xvfb.sh XVFB DBUS_RUN_SESSION COMMAND [ARG...]
# The X server picks its display number itself (-displayfd), so runs started at the same moment
# (parallel tests, other users of the machine) never share one, as `xvfb-run -a` can when two
# of them choose the same free number; a run then never loses its display to another's end.
set -eu
xvfb=$1
dbus_run_session=$2
shift 2

dir=$(mktemp -d "${TMPDIR:-/tmp}/pylo-xvfb.XXXXXX")
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$xvfb" -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb_pid=$!
# The server writes its number once it accepts connections; a loaded machine may take a while.
tries=0
while [ ! -s "$dir/display" ] || ! grep -q '^[0-9][0-9]*$' "$dir/display"; do
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  if [ "$tries" -gt 1200 ]; then
    echo "Xvfb gave no display within 60 s" >&2
    exit 1
  fi
  sleep 0.05
done
DISPLAY=":$(cat "$dir/display")"
export DISPLAY
unset XAUTHORITY

set +e
"$dbus_run_session" -- "$@"
status=$?
set -e
exit "$status"
