#!/usr/bin/env bash
# The file-level fax helpers against peer tools on the same 20-page A4 fax, in one run and turn
# by turn: TIFFToPDF against tiff2pdf -z, the TIFF half of TIFFFitToA4 (every page fitted to
# 1728 x 2338, written as Group 4) against ImageMagick's resize and extent, TIFFToPNG against
# ImageMagick's thumbnail. Median wall time of several runs, the ratio, peak memory.
# usage: bench/fax_files_bench.sh [build folder] [runs]
# BENCH_TMPDIR chooses the folder of the files (default $TMPDIR or /tmp).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${2:-7}
prog=$build/bin/fax_files_bench
[ -x "$prog" ] || { echo "build fax_files_bench first ($prog)"; exit 1; }
for tool in gs convert tiff2pdf tiffinfo pdfinfo pngcheck python3 /usr/bin/time bc; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/fax-files-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Twenty A4 pages of letter text, rendered by Ghostscript as a fine fax at 200 dpi.
python3 - "$work/doc.ps" <<'PY'
import random, sys
rnd = random.Random(2112)
words = ("Rechnung Lieferung Auftrag Kunde Nummer Betrag Datum bitte senden Sie uns die "
         "Unterlagen bis zum Ende des Monats zur Pruefung und Freigabe der Zahlung an").split()
with open(sys.argv[1], "w") as out:
    out.write("%!PS-Adobe-3.0\n%%Pages: 20\n")
    for page in range(1, 21):
        out.write("%%%%Page: %d %d\n/Helvetica findfont 11 scalefont setfont\n" % (page, page))
        y = 780
        while y > 60:
            line = " ".join(rnd.choice(words) for _ in range(rnd.randrange(8, 13)))
            out.write("72 %d moveto (%s) show\n" % (y, line))
            y -= 14
        out.write("showpage\n")
PY
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=tiffg4 -r200 -sPAPERSIZE=a4 -dAdjustWidth=0 \
  -sOutputFile="$work/fax.tif" "$work/doc.ps"

. "$top/bench/measure.sh"

report() {  # name ours ours_mem peer peer_mem peer_name
  printf '%-20s %9.1fms %9.1fms %8.2f %9.1fMiB %9.1fMiB   (peer: %s)\n' "$1" \
    "$(bc -l <<<"$2/1000")" "$(bc -l <<<"$4/1000")" "$(bc -l <<<"$2/$4")" \
    "$(bc -l <<<"$3/1024")" "$(bc -l <<<"$5/1024")" "$6"
}

f=$work/fax.tif
results=$(measure_all \
  "exec '$prog' pdf '$f' '$work/ours.pdf'" \
  "exec tiff2pdf -z -o '$work/peer.pdf' '$f'" \
  "exec '$prog' fit '$f' '$work/ours-fit.tif'" \
  "exec convert '$f' -resize '1728x2338>' -background white -gravity center -extent 1728x2338 -compress Group4 '$work/peer-fit.tif'" \
  "exec '$prog' png '$f' '$work/ours.png'" \
  "exec convert '$f[0]' -thumbnail 216x292 '$work/peer.png'")
read -r pdf pdf_m t2p t2p_m fit fit_m imfit imfit_m png png_m impng impng_m <<<"$(echo $results)"

# The outputs are what they claim to be.
[ "$(pdfinfo "$work/ours.pdf" | sed -n 's/^Pages: *//p')" = 20 ]
[ "$(tiffinfo "$work/ours-fit.tif" 2>/dev/null | grep -c 'Image Width: 1728 Image Length: 2338')" = 20 ]
pngcheck -q "$work/ours.png"

printf '%-20s %11s %11s %8s %12s %12s\n' "20-page A4 fax" "ours" "peer" "ratio" "ours mem" "peer mem"
report "TIFFToPDF" "$pdf" "$pdf_m" "$t2p" "$t2p_m" "tiff2pdf -z"
report "TIFFFitToA4 (TIFF)" "$fit" "$fit_m" "$imfit" "$imfit_m" "convert -resize -extent"
report "TIFFToPNG" "$png" "$png_m" "$impng" "$impng_m" "convert -thumbnail"
printf 'input: %s pages, %s bytes\n' "$(tiffinfo "$f" 2>/dev/null | grep -c 'Image Width')" "$(stat -c %s "$f")"
