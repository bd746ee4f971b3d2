#!/bin/bash
# fuzz/run.sh BUILD SECONDS JOBS [TARGET...]
#
# Runs each fuzz target of BUILD (built with -DKIVRAN_FUZZ=ON) for SECONDS,
# up to JOBS at once, on its corpus BUILD/fuzz-corpus/TARGET (kept from one
# run to the next) and its seeds BUILD/fuzz-seeds/TARGET, with its
# dictionary. Prints one line per target with its executions; an input that
# breaks a property, crashes, leaks or hangs (10 s) fails the run and is
# kept as BUILD/fuzz-artifacts/TARGET-*, its log in BUILD/fuzz-logs.
set -euo pipefail
build=$1 seconds=$2 jobs=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
targets=${*:-records base_scan text_file command_line reply_memory \
  serial_file name_list journal compose_reply hmb_check}
mkdir -p "$build/fuzz-logs" "$build/fuzz-artifacts"

one() {
  t=$1
  dict=$here/hudson.dict
  [ "$t" = command_line ] && dict=$here/command_line.dict
  mkdir -p "$build/fuzz-corpus/$t" "$build/fuzz-seeds/$t"
  log=$build/fuzz-logs/$t.log
  if "$build/${t}_fuzz" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -dict="$dict" \
    -artifact_prefix="$build/fuzz-artifacts/$t-" \
    "$build/fuzz-corpus/$t" "$build/fuzz-seeds/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$t: $runs executions in ${seconds} s, no property broken"
  else
    echo "$t: FAILED, see $log and $build/fuzz-artifacts/$t-*"
    grep -m1 -A2 -E '^fuzz: property broken|ERROR: ' "$log" || true
    return 1
  fi
}

# Up to $jobs targets at once; each prints its own line when it ends, and
# a failed one leaves its name in $failures.
failures=$build/fuzz-logs/failed
rm -f "$failures"
for t in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  (one "$t" || echo "$t" >>"$failures") &
done
wait
[ ! -e "$failures" ]
