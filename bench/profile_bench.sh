#!/bin/bash
# Profile: the profile traffic of one request (finding the profile, then maxlogfilesize,
# silence_clip_value, basedir and the adapter path [tts] dll) on a generated 300-line profile,
# against one libinih parse of the same file that picks out the same keys, turn by turn in one
# process (the profile_bench driver). Prints the median microseconds of each and their ratio.
# A second line does the same on a profile with 16 MB of blank lines behind the keys of [main]
# (few rounds: each read scans the whole file), with the driver's peak memory.
# Usage: bench/profile_bench.sh [BUILD_DIR (default: build)] [ROUNDS (default: 31)]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
rounds=${2:-31}
driver=$build/bin/profile_bench
for tool in "$driver" python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data/KALDERO" "$work/tmp"
profile=$work/data/KALDERO/zarn.kdp

# An installation's profile: the keys the programs read, a few hundred others in nine sections,
# comments and blank lines, CR LF line ends.
make_profile() {
python3 - "$profile" 300 "$1" <<'PY'
import random, sys
path, lines, blank = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(1103)
sections = ["spool", "http", "isdn", "fax", "voice", "mail", "users", "lines", "tts"]
head = ["; profile of a test installation", "[main]", "basedir=/opt/kaldero/",
        "maxlogfilesize=4194304", "silence_clip_value=1200", "printmode=1", "name=Testanlage"]
fixed = {"tts": ["dll=adapters/libtts_espeak.so"],
         "spool": ["voice.in=spool/voice.in/", "fax.in=spool/fax.in/"],
         "http": ["cgi-bin=cgi-bin/"]}
room = lines - len(head) - 2 * len(sections) - sum(len(v) for v in fixed.values())
body = {s: [] for s in sections}
for i in range(room):
    s = rnd.choice(sections)
    if rnd.random() < 0.1:
        body[s].append("; note %d" % i)
    else:
        body[s].append("key%03d=value %d of the %s section" % (i, rnd.randrange(10**6), s))
out = list(head)
for s in sections:
    out += ["", "[%s]" % s] + fixed.get(s, []) + body[s]
assert len(out) == lines, len(out)
out[len(head) - 1] += "\r\n" * blank
open(path, "w", newline="").write("\r\n".join(out) + "\r\n")
PY
}

# Nothing may be found before the product folder: the driver checks that it found this file.
printf '%-10s %14s %16s %8s %12s\n' lines request_us inih_parse_us ratio peak_kb
for blank in 0 $((8 << 20)); do  # 8 Mi CR LF pairs: 16 MB of blank lines
  make_profile "$blank"
  if [ "$blank" = 0 ]; then args=("$rounds" 200); else args=(5 1); fi
  read -r ours peer ratio < <(PROGRAMDATA=$work/data TMPDIR=$work/tmp \
    /usr/bin/time -f '%M' -o "$work/peak" "$driver" "$profile" "${args[@]}")
  printf '%-10s %14s %16s %8s %12s\n' "$(wc -l <"$profile")" "$ours" "$peer" "$ratio" "$(cat "$work/peak")"
done
