#!/bin/bash
# Stand-in for the renderer program in tests. Records its arguments (one per line, in
# $STAND_IN_RECORD/argv) and its pid, prints progress on both streams and writes the video named
# by --out: a real short video when ffmpeg is installed, else a few stand-in bytes. For REPLAY
# command lines (--report-out) it writes a report.
#
# STAND_IN_MODE: ok (default) | fail3 | silent3 | hang | grandchild | nonutf8 | noreport
# STAND_IN_VIDEO: a video to copy to --out instead of making one (for runs of many jobs).
set -u
record="${STAND_IN_RECORD:-}"
mode="${STAND_IN_MODE:-ok}"
# Each record file appears whole (written aside, then renamed): a test that sees it may read it.
record_lines() {
  name=$1
  shift
  printf '%s\n' "$@" > "$record/.$name.tmp" && mv -f "$record/.$name.tmp" "$record/$name"
}
if [ -n "$record" ]; then
  record_lines argv "$@"
  record_lines pid $$
fi

out=""
report=""
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$2"; shift ;;
    --report-out) report="$2"; shift ;;
  esac
  shift
done

write_video() {
  if [ -n "${STAND_IN_VIDEO:-}" ]; then
    cp "$STAND_IN_VIDEO" "$out" || exit 7
  elif command -v ffmpeg >/dev/null 2>&1; then
    ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=duration=2:size=160x90:rate=10 \
      -pix_fmt yuv420p "$out" || exit 7
  else
    printf 'stand-in video bytes' > "$out"
  fi
}

case "$mode" in
  fail3)
    echo "boom" >&2
    exit 3 ;;
  silent3)
    exit 3 ;;
  hang)
    echo "Rendering 10%"
    sleep 1000 &
    [ -n "$record" ] && record_lines child $!
    wait
    exit 0 ;;
  grandchild)
    # A process that keeps both pipes open after this one has exited.
    sleep 30 &
    [ -n "$record" ] && record_lines child $!
    write_video
    exit 0 ;;
  nonutf8)
    printf 'Rendering \xff\xfe 20%%\n'
    printf 'caf\xe9 warning\n' >&2
    head -c 5000 /dev/zero | tr '\0' 'x'; echo " 40%"
    printf 'Rendering \xc3 50%%\n'
    write_video
    exit 0 ;;
esac

echo "Rendering 10%"
echo "Rendering 45.5%" >&2
echo "Rendering 45.5%"
echo "Rendering 30%" >&2
echo "warming up" >&2
write_video
echo "Rendering 100%"
echo "Rendering 99%" >&2
if [ -n "$report" ] && [ "$mode" != noreport ]; then
  printf '{"has_summary_mismatch": false, "extra": 1}' > "$report"
fi
exit 0
