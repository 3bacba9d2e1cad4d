#!/usr/bin/env bash
# MP3 output: the audio module (bench/mp3_bench.cpp: AudioConvertFile to MP3 through LAME) against
# the lame program on the same input, in the same run and turn by turn: a minute of speech from
# espeak-ng in the stored voice format (8 kHz 16-bit mono WAV) to MP3 at 8 kHz, 16 kbit/s constant,
# and ten minutes of 44.1 kHz 16-bit mono noise to MP3 at 44.1 kHz, 64 kbit/s constant. Prints
# the median wall times and their ratio (ours / lame).
# usage: bench/mp3_bench.sh [build folder] [runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${2:-7}
driver=$build/bin/mp3_bench
for tool in "$driver" lame sox espeak-ng bc; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/mp3-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The driver reads its profile (for [mp3] library) from the scratch folders only.
export PROGRAMDATA=$work TMPDIR=$work

median() { sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }

bench() {
  local label=$1 src=$2 type=$3 rate=$4 kbps=$5
  local -a t_ours t_lame
  local r t0 t1
  for ((r = 0; r < runs; r++)); do
    t0=$(date +%s%N); "$driver" "$work/ours.mp3" "$type" "$src"; t1=$(date +%s%N)
    t_ours[r]=$(( (t1 - t0) / 1000 ))
    t0=$(date +%s%N); lame --silent --cbr -b "$kbps" -m m --resample "$rate" -t "$src" "$work/lame.mp3"; t1=$(date +%s%N)
    t_lame[r]=$(( (t1 - t0) / 1000 ))
  done
  local o l
  o=$(printf '%s\n' "${t_ours[@]}" | median)
  l=$(printf '%s\n' "${t_lame[@]}" | median)
  printf '%-22s %10s %10s %8s\n' "$label" "ours" "lame" "ratio"
  printf '%-22s %8.1fms %8.1fms %8.2f\n' "median wall" "$(bc -l <<<"$o/1000")" \
    "$(bc -l <<<"$l/1000")" "$(bc -l <<<"$o/$l")"
  printf '%-22s %10s %10s\n' "stream bytes" "$(stat -c %s "$work/ours.mp3")" "$(stat -c %s "$work/lame.mp3")"
  echo
}

# A minute of speech: espeak-ng's 22050 Hz output brought to the stored voice format.
text='Guten Tag, hier spricht die Mailbox. Leider bin ich im Moment nicht zu erreichen. Bitte hinterlassen Sie nach dem Signalton Ihren Namen und Ihre Nummer.'
for i in 1 2 3 4; do espeak-ng -v de -w "$work/s$i.wav" "$text"; done
sox "$work"/s[1-4].wav -r 8000 -c 1 -b 16 "$work/speech.wav"
bench "speech, 8 kHz" "$work/speech.wav" 0x608 8 16
sox -n -r 44100 -c 1 -b 16 "$work/noise.wav" synth 600 pinknoise vol 0.95 2>/dev/null
bench "10 min noise, 44.1 kHz" "$work/noise.wav" 0x62C 44.1 64
