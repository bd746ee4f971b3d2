#!/bin/bash
# make bench: kivran on two generated bases, beside cat of the same files.
#
#   tools/bench.sh [BUILD_DIR]        (BENCH_RUNS=N sets the runs, default 7)
#
# Each base is made once by `hmb generate` (seeded, so every run of the
# benchmark measures the same bytes): the base at the format's limits
# (31,767 messages on 200 boards, 19,060 on the scanned board, 1,000 of them
# to the sysop, msgtxt.bbs at 65,500 blocks after the run) and a typical one
# (15,000 messages on 50 boards, 100 answered). Each run copies the base
# afresh, times cat of its files and then kivran on it; the first run's
# result is checked (exit code, the replies in the base and the outbound
# list, hmb check clean, the text blocks), so a fast wrong run cannot pass.
# Printed per base: the medians, their ratio, the system calls per reply and
# per examined message (strace, when it is there), and the peak RSS. Beside
# them, the floor: the run answering no one plus the system calls that the
# replies must make (post_floor), over cat; no change inside kivran can go
# below it. The targets are printed beside the figures; nothing here fails on
# a time.
set -euo pipefail

BUILD=${1:-build}
RUNS=${BENCH_RUNS:-7}
KIVRAN=$(realpath "$BUILD/kivran")
HMB=$(realpath "$BUILD/hmb")
FLOOR=$(realpath "$BUILD/post_floor")
GNU_TIME=/usr/bin/time

if [[ ! -x $GNU_TIME ]]; then
  echo "bench: GNU time is needed for the peak memory: apt-get install time" >&2
  exit 1
fi
if ! command -v strace >/dev/null; then
  echo "bench: note: strace is not installed (apt-get install strace);" \
    "no system call counts" >&2
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kivran-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# Microseconds of the wall clock, without a fork.
now_us() { echo "${EPOCHREALTIME/./}"; }

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# Records of a base file of the given record size.
records() { echo $(($(stat -c %s "$1") / $2)); }

# Active messages of board $2 in the msginfo.bbs of $1.
active_on() {
  od -An -t d2 -j $((6 + 2 * ($2 - 1))) -N 2 "$1/msginfo.bbs" | tr -d ' '
}

fail() {
  echo "bench: $1: $2" >&2
  exit 1
}

# A fresh copy of base $1 in $WORK/run (data/ and the template folder run/).
fresh_copy() {
  rm -rf "$WORK/run"
  cp -a "$WORK/$1" "$WORK/run"
}

# kivran on the fresh copy, from its template folder, as a sysop runs it.
run_kivran() {
  (cd "$WORK/run/run" && "$@" "$KIVRAN" /D ../data /B 1) \
    >"$WORK/console.txt"
}

# System calls of one kivran run on a fresh copy of base $1.
syscalls() {
  local base=$1
  shift
  fresh_copy "$base"
  (cd "$WORK/run/run" && strace -f -c -o "$WORK/strace.txt" \
    "$KIVRAN" /D ../data "$@" >/dev/null)
  awk '$NF == "total" {print $4}' "$WORK/strace.txt"
}

bench() {
  local name=$1 replies=$2 cat_target=$3
  shift 3
  mkdir -p "$WORK/$name/data" "$WORK/$name/run"
  "$HMB" generate "$WORK/$name/data" --templates "$WORK/$name/run" "$@" \
    >"$WORK/generate.txt"
  local final_blocks
  final_blocks=$(sed -n 's/.* blocks, \([0-9]*\) after .*/\1/p' \
    "$WORK/generate.txt")
  local data=$WORK/run/data
  local idx_before
  idx_before=$(records "$WORK/$name/data/msgidx.bbs" 3)
  local examined=$(($(active_on "$WORK/$name/data" 1) - 1))

  local -a times=() cats=()
  for ((i = 0; i < RUNS; i++)); do
    fresh_copy "$name"
    local t0 t1 t2
    t0=$(now_us)
    cat "$data"/* "$WORK/run/run"/* >/dev/null
    t1=$(now_us)
    local rc=0
    run_kivran || rc=$?
    t2=$(now_us)
    cats+=($((t1 - t0)))
    times+=($((t2 - t1)))
    if ((i == 0)); then
      ((rc == 0)) || fail "$name" "kivran ended with exit code $rc"
      local got
      got=$(($(records "$data/msgidx.bbs" 3) - idx_before))
      ((got == replies)) || fail "$name" "$got replies posted, not $replies"
      got=$(records "$data/echomail.bbs" 2)
      ((got == replies)) || fail "$name" "echomail.bbs lists $got, not $replies"
      got=$(grep -c '^Responding to ' "$WORK/console.txt" || true)
      ((got == replies)) || fail "$name" "$got messages handled, not $replies"
      got=$("$HMB" list "$data" --board 1 | tail -n "$replies" |
        grep -c ' CoSysop ' || true)
      ((got == replies)) || fail "$name" "$got of the last messages from CoSysop"
      got=$(records "$data/msgtxt.bbs" 256)
      ((got == final_blocks)) ||
        fail "$name" "msgtxt.bbs holds $got blocks, not $final_blocks"
      "$HMB" check "$data" >"$WORK/check.txt" 2>&1 ||
        fail "$name" "hmb check after the run: $(head -n 3 "$WORK/check.txt")"
    fi
  done
  local run_us cat_us ratio_median
  run_us=$(printf '%s\n' "${times[@]}" | median)
  cat_us=$(printf '%s\n' "${cats[@]}" | median)
  # cat's time swings on a shared machine: the median of each run's own
  # ratio beside the ratio of the medians.
  ratio_median=$(for ((i = 0; i < RUNS; i++)); do
    awk -v a="${times[i]}" -v b="${cats[i]}" 'BEGIN {printf "%.4f\n", a / b}'
  done | median)

  # What the rules leave no way round, measured in the same way: the run
  # with no one to answer (start, configuration, index, the whole scan) and
  # the system calls of the replies alone (post_floor), with and without the
  # emptying of the journal after each post.
  local -a scans=() floors=() uncut=()
  for ((i = 0; i < RUNS; i++)); do
    fresh_copy "$name"
    local t0 t1
    t0=$(now_us)
    (cd "$WORK/run/run" && "$KIVRAN" /D ../data /B 1 /A Nobody Here) \
      >/dev/null
    t1=$(now_us)
    scans+=($((t1 - t0)))
    fresh_copy "$name"
    floors+=($("$FLOOR" "$data" "$replies"))
    fresh_copy "$name"
    uncut+=($("$FLOOR" "$data" "$replies" --without-cut))
  done
  local scan_us floor_us uncut_us
  scan_us=$(printf '%s\n' "${scans[@]}" | median)
  floor_us=$(printf '%s\n' "${floors[@]}" | median)
  uncut_us=$(printf '%s\n' "${uncut[@]}" | median)

  fresh_copy "$name"
  run_kivran "$GNU_TIME" -o "$WORK/rss.txt" -f %M
  local rss_kib
  rss_kib=$(tail -n 1 "$WORK/rss.txt")

  local per_reply="-" per_examined="-"
  if command -v strace >/dev/null; then
    # The run split into its parts: the whole run, the same scan with no
    # message picked up, and the scan of a small board with none either.
    local full scan small small_examined
    full=$(syscalls "$name" /B 1)
    scan=$(syscalls "$name" /B 1 /A Nobody Here)
    small=$(syscalls "$name" /B 2 /A Nobody Here)
    small_examined=$(($(active_on "$WORK/$name/data" 2) - 1))
    per_reply=$(awk -v a="$full" -v b="$scan" -v n="$replies" \
      'BEGIN {printf "%.1f", (a - b) / n}')
    per_examined=$(awk -v a="$scan" -v b="$small" \
      -v n=$((examined - small_examined)) 'BEGIN {printf "%.3f", (a - b) / n}')
  fi

  awk -v name="$name" -v run="$run_us" -v cat="$cat_us" -v rss="$rss_kib" \
    -v scan="$scan_us" -v floor="$floor_us" -v uncut="$uncut_us" \
    -v pr="$per_reply" -v pe="$per_examined" -v target="$cat_target" \
    -v replies="$replies" -v examined="$examined" -v runs="$RUNS" \
    -v rmed="$ratio_median" \
    -v blocks="$final_blocks" -v messages="$idx_before" 'BEGIN {
    printf "%s base: %d messages, %d examined, %d replies (msgtxt.bbs %d " \
      "blocks after), %d runs\n", name, messages, examined, replies, blocks,
      runs
    printf "  kivran median     %9.1f ms\n", run / 1000
    printf "  cat median        %9.1f ms\n", cat / 1000
    printf "  ratio             %9.2f x     (target <= %s)\n", run / cat, target
    printf "  median of ratios  %9.2f x     (each run over its own cat)\n", rmed
    printf "  answering no one  %9.1f ms     (start, index and scan)\n",
      scan / 1000
    printf "  replies%s calls    %9.1f ms     (their system calls alone; " \
      "%.1f ms of it emptying the journal)\n", "\047", floor / 1000,
      (floor - uncut) / 1000
    printf "  floor ratio       %9.2f x     (the two above over cat)\n",
      (scan + floor) / cat
    printf "  syscalls/reply    %9s       (target <= 16)\n", pr
    printf "  syscalls/examined %9s       (target <= 0.05)\n", pe
    printf "  peak RSS          %9.1f MiB   (target <= 8)\n", rss / 1024
  }'
}

echo "kivran benchmark: $KIVRAN"
bench limit 1000 2 --messages 31767 --boards 200 --on-board 19060 \
  --answered 1000 --final-blocks 65500 --seed 1
bench typical 100 1.2 --messages 15000 --boards 50 --on-board 3000 \
  --answered 100 --seed 2
