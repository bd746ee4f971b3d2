#!/bin/bash
# make bench-peers: how long another program waits for the base lock while
# kivran answers 1,000 messages with every write slowed by half a
# millisecond (strace's inject delay stands for a slow disk).
#
#   tools/bench_peers.sh [BUILD_DIR] [KIVRAN]   (KIVRAN: another build's
#                                                program to measure)
#
# Two peers (lock_peers): one that tries for the lock every 10 ms, and one
# that touches mbunlock.now and tries again once a second. Printed for each:
# the longest wait, the times it got the lock, and kivran's own time.
# The goals are printed beside them; nothing here fails on a time.
set -euo pipefail

BUILD=${1:-build}
KIVRAN=$(realpath "${2:-$BUILD/kivran}")
HMB=$(realpath "$BUILD/hmb")
PEERS=$(realpath "$BUILD/lock_peers")

if ! command -v strace >/dev/null; then
  echo "bench-peers: strace is needed to slow the writes: apt-get install strace" >&2
  exit 1
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kivran-peers.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

now_us() { echo "${EPOCHREALTIME/./}"; }

mkdir -p "$WORK/limit/data" "$WORK/limit/run"
"$HMB" generate "$WORK/limit/data" --templates "$WORK/limit/run" \
  --messages 31767 --boards 200 --on-board 19060 --answered 1000 \
  --final-blocks 65500 --seed 1 >/dev/null

echo "kivran with the base lock asked for meanwhile: $KIVRAN"
for mode in poll request; do
  rm -rf "$WORK/run"
  cp -a "$WORK/limit" "$WORK/run"
  touch "$WORK/while"
  "$PEERS" "$WORK/run/data" "$mode" "$WORK/while" >"$WORK/peer.txt" &
  peer=$!
  t0=$(now_us)
  rc=0
  (cd "$WORK/run/run" && strace -f -o /dev/null -e trace=pwrite64 \
    -e inject=pwrite64:delay_exit=500 "$KIVRAN" /D ../data /B 1) \
    >"$WORK/console.txt" || rc=$?
  t1=$(now_us)
  rm -f "$WORK/while"
  wait "$peer"
  if ((rc != 0)); then
    echo "bench-peers: kivran ended with exit code $rc" >&2
    exit 1
  fi
  replies=$(grep -c '^Responding to ' "$WORK/console.txt" || true)
  read -r longest got <"$WORK/peer.txt"
  if [[ $mode == poll ]]; then
    what="tries every 10 ms           " goal="0.5"
  else
    what="touches mbunlock.now, 1/s   " goal="2"
  fi
  awk -v w="$what" -v l="$longest" -v g="$got" -v k=$((t1 - t0)) \
    -v goal="$goal" -v n="$replies" 'BEGIN {
    printf "  peer that %s longest wait %6.2f s (goal <= %s s), " \
      "got it %d times; kivran %.1f s for %d replies\n", w, l / 1000, goal,
      g, k / 1e6, n
  }'
done
