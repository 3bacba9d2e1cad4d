#!/bin/bash
# Zip archives: our writer (the zip_bench driver, one log file into a new archive) against
# zip -9 -X on the same generated log-like texts of 2 MiB and 200 MiB, and on a folder of 70,000
# one-line files (as a snapshot of a crowded log folder packs them), in the same run and turn by
# turn. Prints median wall times, their ratio (ours / zip) and each one's peak memory.
# Usage: bench/zip_bench.sh [BUILD_DIR (default: build)] [RUNS (default: 5)]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-5}
driver=$build/bin/zip_bench
for tool in "$driver" /usr/bin/time zip unzip python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Log lines as the programs write them: time stamp, a handful of message kinds, varying values.
make_log() {
  python3 - "$1" "$2" <<'PY'
import random, sys
name, size = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1108)
kinds = [
    "error: config: main.maxlogfilesize is not a number",
    "warning: lock .\\log held by log.cpp:%d for %d s",
    "file write error: can't open <C:\\ProgramData\\KALDERO\\spool\\fax\\%08x.sff>",
    "soundupload: converted %d samples to 0x108 in %d ms",
    "fax error: page %d of job %d: TIFF error in %s: bad strip offset",
    "speakupload: adapter returned %d bytes, trimmed %d ms of silence",
]
with open(name, "w", newline="") as out:
    t, written, chunk = 1700000000, 0, []
    while written < size:
        t += rnd.randrange(0, 4)
        s = t % 86400
        stamp = "[%02d.%02d.2024 %02d:%02d:%02d] " % (t // 86400 % 28 + 1, t // 2419200 % 12 + 1,
                                                     s // 3600, s // 60 % 60, s % 60)
        k = rnd.randrange(len(kinds))
        msg = kinds[k]
        n = msg.count("%") - msg.count("%s")
        vals = tuple(rnd.randrange(1 << 20) for _ in range(n))
        if "%s" in msg:
            vals = vals + ("doc%05d.tif" % rnd.randrange(100000),)
        line = stamp + (msg % vals if vals else msg) + "\r\n"
        chunk.append(line)
        written += len(line)
        if len(chunk) >= 10000:
            out.write("".join(chunk))
            chunk = []
    out.write("".join(chunk))
with open(name, "r+b") as f:
    f.truncate(size)
PY
}

# Runs a command under /usr/bin/time -v; appends "<wall seconds> <peak KiB>" to the file $1.
measure() {
  local sink=$1
  shift
  local start end
  start=$(date +%s%N)
  /usr/bin/time -v -o time.txt "$@" >/dev/null
  end=$(date +%s%N)
  local peak
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' time.txt)
  echo "$(( (end - start) / 1000000 )) $peak" >>"$sink"
}

median() {  # of column $2 in file $1
  sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}

# One row: packs the files given after the row's label with both writers, $runs turns each.
row() {
  local label=$1
  shift
  : >ours.txt
  : >zip.txt
  for ((i = 0; i < runs; ++i)); do
    rm -f ours.zip zip9.zip
    measure ours.txt "$driver" ours.zip "$@"
    measure zip.txt zip -q -9 -X zip9.zip "$@"
  done
  unzip -tqq ours.zip >/dev/null && unzip -tqq zip9.zip >/dev/null
  ours=$(median ours.txt 1)
  peer=$(median zip.txt 1)
  printf '%-8s %12s %12s %8s %14s %14s %12s %12s\n' "$label" "$ours" "$peer" \
    "$(awk -v a="$ours" -v b="$peer" 'BEGIN { printf "%.2f", b ? a / b : 0 }')" \
    "$(sort -n -k2 ours.txt | tail -1 | cut -d' ' -f2)" "$(sort -n -k2 zip.txt | tail -1 | cut -d' ' -f2)" \
    "$(stat -c %s ours.zip)" "$(stat -c %s zip9.zip)"
}

printf '%-8s %12s %12s %8s %14s %14s %12s %12s\n' size ours_ms zip9_ms ratio ours_peak_KiB \
  zip9_peak_KiB ours_bytes zip9_bytes
for spec in 2:2097152 200:209715200; do
  make_log app.log "${spec#*:}"
  row "${spec%%:*}MiB" app.log
done
rm -f app.log
mkdir logs
python3 -c "
for i in range(70000):
    open('logs/f%05d.log' % i, 'w').write('[16.12.2024 06:17:10] line %d\r\n' % i)
"
row 70000f logs/*
