#!/usr/bin/env bash
# docupload against the peer tools making the same kinds of files, in the same run: the conversion
# part of a request (a rendered 20-page A4 text fax to SFF, PDF, TIFF and PNG) against tiff2pdf -z,
# tiffcp -c g4 and ImageMagick's preview; and a whole request for a 20-page PDF against Ghostscript
# rendering it plus that chain. Median wall time of several runs, the ratio, and peak memory.
# usage: bench/docupload_bench.sh [build folder] [runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${2:-5}
prog=$build/bin/docupload
[ -x "$prog" ] && [ -x "$build/bin/faxjob" ] || { echo "build docupload and faxjob first ($prog)"; exit 1; }
work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/docupload-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data" "$work/out" "$work/peer"
export PROGRAMDATA=$work/data

# measure_all: median wall time and peak memory of each command, the commands taking turns.
# shellcheck source=bench/measure.sh
. "$top/bench/measure.sh"

# 20 A4 pages of text lines, as PostScript, then as PDF and as the rendered fax file.
{
  echo '%!PS'
  echo '<< /PageSize [595 842] >> setpagedevice /Courier findfont 10 scalefont setfont'
  echo '1 1 20 { /p exch def 800 -12 60 { /y exch def 40 y moveto'
  echo '  (Seite ) show p 3 string cvs show (: Lorem ipsum dolor sit amet, consectetur adipiscing elit 0123456789) show'
  echo '} for showpage } for'
} >"$work/doc.ps"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$work/doc.pdf" "$work/doc.ps"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r204x196 -g1728x2292 -dFIXEDMEDIA -dFitPage \
  -sOutputFile="$work/fax.tif" "$work/doc.pdf"
# The fax service stand-in for the conversion part: the rendered file appears at once.
printf '#!/bin/sh\ncp %s "$1"\necho 0 >&3\n' "$work/fax.tif" >"$work/job"
chmod +x "$work/job"

chain="tiff2pdf -z -o '$work/peer/fax.pdf' '$work/fax.tif' && tiffcp -c g4 '$work/fax.tif' '$work/peer/fax.tif' && convert '$work/fax.tif[0]' -resize 216x292 '$work/peer/fax.png'"
results=$(measure_all \
  "rm -f '$work/out'/*; KALDERO_FAX_JOB='$work/job' file='$work/doc.pdf' dest='$work/out/fax.tif' exec '$prog'" \
  "$chain")
read -r conv conv_mem peer peer_mem <<<"$(echo $results)"

results=$(measure_all \
  "rm -f '$work/out'/*; file='$work/doc.pdf' dest='$work/out/fax.tif' exec '$prog'" \
  "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r204x196 -g1728x2292 -dFIXEDMEDIA -dFitPage -sOutputFile='$work/peer/fax.tif' '$work/doc.pdf' && $chain")
read -r whole whole_mem peerw peerw_mem <<<"$(echo $results)"
for f in fax.sff fax.pdf fax.tif fax.png; do
  [ -s "$work/out/$f" ] || { echo "docupload wrote no $f" >&2; exit 1; }
done

printf '%-34s %12s %12s %8s %14s\n' "20 A4 pages" "docupload" "peer chain" "ratio" "peak memory"
printf '%-34s %10.1fms %10.1fms %8.2f %6.1f / %.1f MiB\n' "conversion (rendered TIFF -> 4)" \
  "$(bc -l <<<"$conv/1000")" "$(bc -l <<<"$peer/1000")" "$(bc -l <<<"$conv/$peer")" \
  "$(bc -l <<<"$conv_mem/1024")" "$(bc -l <<<"$peer_mem/1024")"
printf '%-34s %10.1fms %10.1fms %8.2f %6.1f / %.1f MiB\n' "whole request (PDF -> 4)" \
  "$(bc -l <<<"$whole/1000")" "$(bc -l <<<"$peerw/1000")" "$(bc -l <<<"$whole/$peerw")" \
  "$(bc -l <<<"$whole_mem/1024")" "$(bc -l <<<"$peerw_mem/1024")"
echo "(the whole request ends its wait the moment the job reports; its peak memory is the"
echo " request's own, the detached rendering job is not counted)"
