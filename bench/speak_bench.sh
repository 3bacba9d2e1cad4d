#!/usr/bin/env bash
# speakupload with the espeak-ng adapter against the shell pipeline that does the same with peer
# tools (espeak-ng -v de -w, then sox to 8 kHz 16-bit mono with the silence cut at both ends), on a
# German text of 300 characters, in the same run: median wall time of several runs and the ratio.
# usage: bench/speak_bench.sh [build folder] [runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${2:-9}
prog=$build/bin/speakupload
adapter=$build/lib/tts_espeak.so
[ -x "$prog" ] && [ -f "$adapter" ] || { echo "build speakupload and tts_espeak first"; exit 1; }
work=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/speak-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data/KALDERO" "$work/tmp"
printf '[tts]\ndll=%s\n' "$adapter" >"$work/data/KALDERO/zarn.kdp"

text='Guten Tag, hier spricht die Mailbox von Jürgen Müller. Leider bin ich im Moment nicht zu erreichen, weil ich auf einer Dienstreise in Köln bin. Bitte hinterlassen Sie nach dem Signalton Ihren Namen, Ihre Telefonnummer und eine kurze Nachricht. Ich rufe Sie so bald wie möglich zurück. Vielen Dank und auf Wiederhören.'
text=${text:0:300}
export text KDP_FILENAME=job.kdp PROGRAMDATA=$work/data TMPDIR=$work/tmp
ours="dest='$work/ours.wav' exec '$prog'"
peer="espeak-ng -v de -w '$work/peer22.wav' \"\$text\" && exec sox '$work/peer22.wav' -r 8000 -c 1 -b 16 '$work/peer.wav' silence 1 0.01 0.6% reverse silence 1 0.01 0.6% reverse"

median() { sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }
declare -a t_ours t_peer
for ((r = 0; r < runs; r++)); do
  t0=$(date +%s%N); bash -c "$ours" >"$work/answer" </dev/null; t1=$(date +%s%N)
  t_ours[r]=$(( (t1 - t0) / 1000 ))
  t0=$(date +%s%N); bash -c "$peer" >/dev/null 2>&1 </dev/null; t1=$(date +%s%N)
  t_peer[r]=$(( (t1 - t0) / 1000 ))
done
[ "$(cat "$work/answer")" = OK ] || { echo "speakupload answered: $(cat "$work/answer")"; exit 1; }
o=$(printf '%s\n' "${t_ours[@]}" | median)
p=$(printf '%s\n' "${t_peer[@]}" | median)
echo "text: ${#text} characters"
printf '%-24s %10.1fms  %s s of voice\n' "speakupload" "$(bc -l <<<"$o/1000")" "$(soxi -D "$work/ours.wav")"
printf '%-24s %10.1fms  %s s of voice\n' "espeak-ng | sox" "$(bc -l <<<"$p/1000")" "$(soxi -D "$work/peer.wav")"
printf '%-24s %12.2f\n' "speakupload / peers" "$(bc -l <<<"$o/$p")"
