#!/usr/bin/env bash
# soundupload against sox and ffmpeg doing the same conversion (44.1 kHz 16-bit stereo to 8 kHz
# 16-bit mono) in the same run: median wall time of several runs, the ratio, and peak memory.
# usage: bench/audio_bench.sh [build folder] [runs]
# BENCH_TMPDIR chooses the folder of the files (default $TMPDIR or /tmp; /dev/shm leaves the disk
# out of the figures).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
runs=${2:-5}
prog=$build/bin/soundupload
[ -x "$prog" ] || { echo "build soundupload first ($prog)"; exit 1; }
work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/audio-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

source "$top/bench/measure.sh"

bench() {
  local label=$1 seconds=$2 volume=$3
  local src=$work/in-$seconds-$volume.wav
  sox -n -r 44100 -c 2 -b 16 "$src" synth "$seconds" pinknoise vol "$volume" 2>/dev/null
  # Every command starts through exec in a shell, so none pays for one exec more than the others.
  local results
  results=$(measure_all \
    "file='$src' dest='$work/ours.wav' exec '$prog'" \
    "exec sox '$src' -r 8000 -c 1 -b 16 '$work/sox.wav' rate -q" \
    "exec ffmpeg -v error -y -i '$src' -ar 8000 -ac 1 -c:a pcm_s16le '$work/ff.wav'")
  read -r ours ours_mem soxt sox_mem fft ff_mem <<<"$(echo $results)"
  printf '%-14s %12s %12s %12s\n' "$label" "soundupload" "sox" "ffmpeg"
  printf '%-14s %10.1fms %10.1fms %10.1fms\n' "median wall" "$(bc -l <<<"$ours/1000")" \
    "$(bc -l <<<"$soxt/1000")" "$(bc -l <<<"$fft/1000")"
  printf '%-14s %10.1fMiB %9.1fMiB %9.1fMiB\n' "peak memory" "$(bc -l <<<"$ours_mem/1024")" \
    "$(bc -l <<<"$sox_mem/1024")" "$(bc -l <<<"$ff_mem/1024")"
  printf '%-14s %12.2f %12s %12.2f\n' "time / sox" "$(bc -l <<<"$ours/$soxt")" "1.00" \
    "$(bc -l <<<"$fft/$soxt")"
  echo
}

# Quiet recordings are scaled up to a peak of 28000, which needs the peak first: the file is read
# twice. A recording that reaches 28000 early is converted in about one read.
bench "10 min, quiet" 600 0.3
bench "10 min, loud" 600 0.95
bench "1 s, quiet" 1 0.3
