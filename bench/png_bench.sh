#!/usr/bin/env bash
# The fax preview: our PNG writer (the png_bench driver: the first page of a TIFF fax read with
# TIFFRead, shrunk into the 216 x 292 box by block means, written as 8-bit RGBA with its text chunk)
# against ImageMagick doing the same (first page, box averaging to the same size, 8-bit RGBA PNG),
# in the same run and turn by turn: median wall time of several runs, the ratio, peak memory.
# The input is a 20-page fax of A4 text pages rendered once by Ghostscript's tiffg4 device at
# 204 x 196 dpi, 1728 pixels wide.
# usage: bench/png_bench.sh [build folder] [runs] [fax.tif]
# With a fax file (for instance the one bench/fax_bench.sh renders), that file is the input.
# BENCH_TMPDIR chooses the folder of the files (default $TMPDIR or /tmp).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${2:-9}
prog=$build/bin/png_bench
[ -x "$prog" ] || { echo "build png_bench first ($prog)"; exit 1; }
for tool in gs convert identify compare pngcheck python3 /usr/bin/time bc; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/png-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

fax=${3:+$(realpath "$3")}
if [ -z "$fax" ]; then
fax=$work/fax.tif
# Twenty pages of business-letter text in PostScript, rendered as a fine fax.
python3 - "$work/doc.ps" <<'PY'
import random, sys
rnd = random.Random(2109)
words = ("Rechnung Lieferung Auftrag Kunde Nummer Betrag Datum bitte senden Sie uns die "
         "Unterlagen bis zum Ende des Monats zur Pruefung und Freigabe der Zahlung an").split()
with open(sys.argv[1], "w") as out:
    out.write("%!PS-Adobe-3.0\n%%Pages: 20\n")
    for page in range(1, 21):
        out.write("%%%%Page: %d %d\n/Helvetica findfont 11 scalefont setfont\n" % (page, page))
        out.write("72 780 moveto /Helvetica-Bold findfont 16 scalefont setfont "
                  "(Seite %d von 20) show /Helvetica findfont 11 scalefont setfont\n" % page)
        y = 750
        while y > 60:
            line = " ".join(rnd.choice(words) for _ in range(rnd.randrange(8, 13)))
            out.write("72 %d moveto (%s) show\n" % (y, line))
            y -= 14
        out.write("showpage\n")
PY
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=tiffg4 -r204x196 -g1728x2292 -dFIXEDMEDIA \
  -sOutputFile="$fax" "$work/doc.ps"
fi

source "$top/bench/measure.sh"

# Our writer's shrink factor (1728 x 2292 in 216 x 292: 8, giving 216 x 286) and the part of the
# page its f x f blocks cover (here without the last 4 rows) are what ImageMagick is asked to
# average, so both average the same blocks.
read -r w h <<<"$(identify -format '%w %h' "$fax[0]")"
f=1
while (( w / f > 216 || h / f > 292 )); do f=$((f + 1)); done
size=$((w / f))x$((h / f))
cover=$((w / f * f))x$((h / f * f))
results=$(measure_all \
  "exec '$prog' '$fax' '$work/ours.png'" \
  "exec convert '$fax[0]' -crop '$cover+0+0' +repage -scale '$size!' -depth 8 -define png:color-type=6 '$work/im.png'")
read -r ours ours_mem im im_mem <<<"$(echo $results)"
pngcheck -q "$work/ours.png"
mae=$(compare -metric MAE "$work/ours.png" "$work/im.png" null: 2>&1 | sed 's/ .*//' || true)
pages=$(identify "$fax" | wc -l)
printf '%-22s %12s %12s\n' "PNG preview ($size)" "ours" "ImageMagick"
printf '%-22s %10.1fms %10.1fms\n' "median wall" "$(bc -l <<<"$ours/1000")" "$(bc -l <<<"$im/1000")"
printf '%-22s %9.1fMiB %9.1fMiB\n' "peak memory" "$(bc -l <<<"$ours_mem/1024")" "$(bc -l <<<"$im_mem/1024")"
printf '%-22s %12.2f %12s\n' "time / ImageMagick" "$(bc -l <<<"$ours/$im")" "1.00"
printf '%-22s %12s\n' "mean abs difference" "$mae (of 65535)"
printf '%-22s %12s\n' "input" "$pages pages"
