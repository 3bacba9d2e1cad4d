# Shared by the benchmark scripts: measure_all runs each command (a shell command line) $runs
# times, the commands taking turns so that a change of load on the machine falls on all of them
# alike, and prints per command the median wall time (microseconds) and the largest peak RSS (KiB).
# Needs $runs and a scratch folder $work.
measure_all() {
  local n=$# i r t0 t1 m
  local -a times mems
  for ((i = 0; i < n; i++)); do mems[i]=0; done
  for ((r = 0; r < runs; r++)); do
    for ((i = 1; i <= n; i++)); do
      t0=$(date +%s%N)
      /usr/bin/time -f %M -o "$work/mem" bash -c "${!i}" >/dev/null 2>&1 </dev/null
      t1=$(date +%s%N)
      times[(i - 1) * runs + r]=$(( (t1 - t0) / 1000 ))
      m=$(tail -1 "$work/mem")
      [ "$m" -gt "${mems[i - 1]}" ] && mems[i - 1]=$m
    done
  done
  for ((i = 0; i < n; i++)); do
    printf '%s %s\n' "$(printf '%s\n' "${times[@]:i * runs:runs}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")" "${mems[i]}"
  done
}
