#!/bin/bash
# Text log: 10000 lines through LogWrite (the log_bench driver, one process) against plain appends
# of the same lines (open, append, close per line, as processes sharing a file must; and, for
# comparison, one open for all lines) and against 10000 calls of util-linux logger to a local
# socket, in the same run and turn by turn. Prints median times and the ratios.
# Usage: bench/log_bench.sh [BUILD_DIR (default: build)] [RUNS (default: 5)] [LINES (default: 10000)]
# BENCH_TMPDIR chooses the folder of the files (default $TMPDIR or /tmp).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-5}
lines=${3:-10000}
driver=$build/bin/log_bench
for tool in "$driver" logger python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/log-bench.XXXXXX")
receiver_pid=
cleanup() {
  [ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A private world for the log: its own product folder, session folder and syslog socket.
export PROGRAMDATA=$work/data XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp
export KALDERO_SYSLOG_SOCKET=$work/syslog.sock
mkdir -p "$PROGRAMDATA" "$XDG_RUNTIME_DIR" "$TMPDIR"
logfile=$PROGRAMDATA/KALDERO/log/log_bench.log

# logger sends to a socket that someone reads.
python3 - "$work/logger.sock" <<'PY' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    s.recv(65536)
PY
receiver_pid=$!
for _ in $(seq 100); do [ -S "$work/logger.sock" ] && break; sleep 0.05; done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b ? a / b : 0 }'; }

cd "$work"
: >log.ms; : >append.ms; : >once.ms; : >logger.ms
for ((r = 0; r < runs; ++r)); do
  rm -f "$logfile" append.log once.log
  # Standard error is the web server's stream in real use; here it goes nowhere.
  "$driver" log "$lines" 2>/dev/null >>log.ms
  "$driver" append "$lines" append.log >>append.ms
  "$driver" append-once "$lines" once.log >>once.ms
  t0=$(date +%s%N)
  for ((k = 0; k < lines; ++k)); do
    logger -u "$work/logger.sock" -t KALDERO --id=$$ -p user.err \
      "soundupload: converted $((8000 + k)) samples to 0x108 in $((k % 97)) ms"
  done
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", (b - a) / 1e6 }' >>logger.ms
done

# Every line whole and counted.
[ "$(wc -l <"$logfile")" -eq $((lines + 1)) ] || { echo "log has $(wc -l <"$logfile") lines" >&2; exit 1; }
[ "$(wc -l <append.log)" -eq "$lines" ] || { echo "append has $(wc -l <append.log) lines" >&2; exit 1; }

log=$(median <log.ms)
append=$(median <append.ms)
once=$(median <once.ms)
logger_ms=$(median <logger.ms)
echo "lines: $lines, runs: $runs, folder: $work"
printf '%-34s %12s\n' "LogWrite (ms)" "$log" \
  "append, open/close per line (ms)" "$append" \
  "append, one open (ms)" "$once" \
  "logger calls (ms)" "$logger_ms"
echo "ratio LogWrite / append per line: $(ratio "$log" "$append")  (target: within 2)"
echo "ratio LogWrite / append one open: $(ratio "$log" "$once")"
echo "ratio logger calls / LogWrite:    $(ratio "$logger_ms" "$log")"
