#!/usr/bin/env bash
# The fax codecs against libtiff and its tools on a 20-page fax of A4 text pages, rendered once by
# Ghostscript's tiffg4 device at 204 x 196 dpi (1728 x 2292 pixels a page):
# - Modified Huffman coding of every row, ours against libtiff's CCITT RLE codec, in one process
#   (bench/fax_bench.cpp), after checking that both give the same bytes and pixels;
# - the fax TIFF read and written again as Group 4 (TIFFReadAll + TIFFWritePages) against
#   `tiffcp -c g4`, and written as PDF (TIFFReadAll + PDFWrite) against `tiff2pdf -z`, each command a
#   process of its own, turn by turn: median wall time, ratio and peak memory.
# usage: bench/fax_bench.sh [build folder] [runs]
# BENCH_TMPDIR chooses the folder of the files (default $TMPDIR or /tmp).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${2:-5}
prog=$build/bin/fax_bench
[ -x "$prog" ] || { echo "build fax_bench first ($prog)"; exit 1; }
work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/fax-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Twenty pages of running text, 62 lines each, in two faces.
cat >"$work/doc.ps" <<'PS'
%!PS
/words [(Fax) (Seite) (Auftrag) (Lieferung) (Rechnung) (Betrag) (Kunde) (Datum) (Nummer)
        (bitte) (senden) (wir) (Ihnen) (anbei) (die) (Unterlagen) (zum) (Vorgang) (und) (mit)
        (freundlichen) (Gruessen) (Abteilung) (Telefon) (0815-4711) (12.03.2026) (EUR) (1.234,56)] def
/seed 1 def
/rand { seed 1103515245 mul 12345 add 2147483647 and /seed exch def seed } def
1 1 20 {
  /page exch def
  /Helvetica-Bold findfont 16 scalefont setfont
  60 790 moveto (Seite ) show page 3 string cvs show
  /Helvetica findfont 10.5 scalefont setfont
  1 1 62 {
    /line exch def
    60 770 line 11.8 mul sub moveto
    { currentpoint pop 520 gt { exit } if
      words rand words length mod get show ( ) show } loop
  } for
  showpage
} for
PS
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r204x196 -g1728x2292 \
  -sOutputFile="$work/fax.tif" "$work/doc.ps"
echo "fax: $(tiffinfo "$work/fax.tif" 2>/dev/null | grep -c 'TIFF Directory') pages," \
  "$(stat -c %s "$work/fax.tif") bytes"
echo

"$prog" mh "$work/fax.tif" "$runs"
echo

source "$top/bench/measure.sh"

compare() {
  local label=$1 ours_cmd=$2 peer_label=$3 peer_cmd=$4 ours_mem peer_mem ours
  read -r ours ours_mem peer peer_mem <<<"$(echo $(measure_all "$ours_cmd" "$peer_cmd"))"
  printf '%-22s %12s %12s %8s\n' "$label" "ours" "$peer_label" "ratio"
  printf '%-22s %10.1fms %10.1fms %8.2f\n' "median wall" "$(bc -l <<<"$ours/1000")" \
    "$(bc -l <<<"$peer/1000")" "$(bc -l <<<"$ours/$peer")"
  printf '%-22s %9.1fMiB %9.1fMiB %8.2f\n' "peak memory" "$(bc -l <<<"$ours_mem/1024")" \
    "$(bc -l <<<"$peer_mem/1024")" "$(bc -l <<<"$ours_mem/$peer_mem")"
  echo
}

# The steps inside our process (median of the runs): reading the pages, writing them.
steps() {
  local r
  for ((r = 0; r < runs; r++)); do "$prog" "$@"; done | sort -n -k2 | sed -n "$(( (runs + 1) / 2 ))p"
}

compare "TIFF (G4) writing" "exec '$prog' tiff '$work/fax.tif' '$work/ours.tif'" \
  "tiffcp -c g4" "exec tiffcp -c g4 '$work/fax.tif' '$work/peer.tif'"
read -r rd wr <<<"$(steps tiff "$work/fax.tif" "$work/ours.tif")"
echo "  ours inside: TIFFReadAll ${rd} ms, TIFFWritePages ${wr} ms (write / tiffcp:" \
  "$(bc -l <<<"scale=2; $wr * 1000 / $peer")" ")"
echo

# tiff2pdf passes Group 4 data through as it is; from an uncompressed fax it must compress the
# pages as we do (Flate), so both start from that file.
tiffcp -c none "$work/fax.tif" "$work/raw.tif"
compare "PDF writing" "exec '$prog' pdf '$work/raw.tif' '$work/ours.pdf'" \
  "tiff2pdf -z" "exec tiff2pdf -z -o '$work/peer.pdf' '$work/raw.tif'"
read -r rd wr <<<"$(steps pdf "$work/raw.tif" "$work/ours.pdf")"
echo "  ours inside: TIFFReadAll ${rd} ms, PDFWrite ${wr} ms (write / tiff2pdf:" \
  "$(bc -l <<<"scale=2; $wr * 1000 / $peer")" ")"
echo

# Both outputs are sound and hold the same pages.
tiffinfo "$work/ours.tif" >/dev/null 2>&1 || { echo "our TIFF does not read back"; exit 1; }
qpdf --check "$work/ours.pdf" >/dev/null || { echo "qpdf rejects our PDF"; exit 1; }
echo "pages: ours.tif $(tiffinfo "$work/ours.tif" 2>/dev/null | grep -c 'TIFF Directory')," \
  "ours.pdf $(pdfinfo "$work/ours.pdf" | awk '/^Pages:/ {print $2}')," \
  "peer.pdf $(pdfinfo "$work/peer.pdf" | awk '/^Pages:/ {print $2}')"
echo "sizes: ours.tif $(stat -c %s "$work/ours.tif"), peer.tif $(stat -c %s "$work/peer.tif")," \
  "ours.pdf $(stat -c %s "$work/ours.pdf"), peer.pdf $(stat -c %s "$work/peer.pdf")"
