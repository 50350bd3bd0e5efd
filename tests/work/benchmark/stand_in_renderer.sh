#!/bin/sh
# Stand-in for the external renderer in the benchmark's tests. Records its arguments (one per
# line) in $PYLO_STAND_IN_LOG and its PATH in $PYLO_STAND_IN_LOG.path, then behaves as
# $PYLO_STAND_IN_MODE says:
#   ok         progress lines, a GPU line, writes the --out file, exits 0 (the default)
#   exit3      one progress line, nothing on stderr, exits 3
#   stderr     a long stderr, exits 1
#   blank      only blanks and line breaks on stderr, exits 1
#   non-utf8   bytes that are not UTF-8 on both streams, writes the output, exits 0
#   hang       never ends (a child of its own keeps the pipes open)
#   no-output  exits 0 without writing the output file
#   lines      $PYLO_STAND_IN_LINES lines (200,000 unless set) that are no progress, then "Progress: 50%"; once the file
#              $PYLO_STAND_IN_GATE appears (at most 2 minutes), "Progress: 100%", writes the
#              output and exits 0
#   many       a GPU line and 5,000 progress lines in hundredths (0.02% to 100.00%), writes the
#              output and exits 0, leaving a child that holds both streams: once the file
#              $PYLO_STAND_IN_GATE appears it writes one more progress line and records whether
#              the stream still took it ($PYLO_STAND_IN_GATE.wrote or .refused)
log="${PYLO_STAND_IN_LOG:-/dev/null}"
: > "$log"
for a in "$@"; do printf '%s\n' "$a" >> "$log"; done
printf '%s\n' "$PATH" > "$log.path"
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    *) shift ;;
  esac
done
case "${PYLO_STAND_IN_MODE:-ok}" in
  ok)
    echo "Loading beatmap"
    echo "GPU: Stand-in Card 9000"
    echo "Progress: 10%"
    echo "GPU: 60 FPS"
    echo "frame 300, 50%"
    echo "Progress: 100%"
    printf 'video' > "$out"
    exit 0 ;;
  exit3)
    echo "Progress: 10%"
    exit 3 ;;
  stderr)
    i=0
    while [ $i -lt 200 ]; do echo "error line $i: the codec could not be opened" >&2; i=$((i+1)); done
    echo "fatal: out of video memory" >&2
    exit 1 ;;
  blank)
    printf '   \n\n\t\n' >&2
    exit 1 ;;
  non-utf8)
    printf 'GPU: Caf\351 Card\n'
    printf '\377\376 progress 20%%\n'
    printf 'bad \377 byte\n' >&2
    printf 'video' > "$out"
    exit 0 ;;
  hang)
    echo "Progress: 5%"
    sleep 300
    exit 0 ;;
  many)
    echo "GPU: Stand-in Card 9000"
    awk 'BEGIN { for (i = 1; i <= 5000; i++) printf "Progress: %.2f%%\n", i / 50 }'
    printf 'video' > "$out"
    (
      trap '' PIPE
      i=0
      while [ ! -e "$PYLO_STAND_IN_GATE" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done
      if /bin/echo "Progress: 150%" 2>/dev/null; then : > "$PYLO_STAND_IN_GATE.wrote"
      else : > "$PYLO_STAND_IN_GATE.refused"; fi
    ) &
    exit 0 ;;
  lines)
    awk -v n="${PYLO_STAND_IN_LINES:-200000}" 'BEGIN { for (i = 1; i <= n; i++) printf "frame %d\n", i }'
    echo "Progress: 50%"
    i=0
    while [ ! -e "$PYLO_STAND_IN_GATE" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done
    echo "Progress: 100%"
    printf 'video' > "$out"
    exit 0 ;;
  no-output)
    echo "Progress: 100%"
    exit 0 ;;
esac
exit 64
