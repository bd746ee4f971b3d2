#!/bin/bash
# tools/wine_tests.sh WIN_BUILD LINUX_BUILD
#
# make test-windows: the Windows programs and tests of WIN_BUILD under wine,
# beside the Linux ones of LINUX_BUILD.
#  1. kivran_tests.exe: every test but those testing/windows_left_out.txt
#     names, with the reason for each.
#  2. The sample BBS laid out and answered board by board under wine and on
#     Linux, both under faketime at one moment: every file of the two runs,
#     their console output and exit codes must be the same bytes.
#  3. The base lock across the two systems, both ways: a Linux process
#     holds byte 407 of msginfo.bbs and kivran.exe waits for it, then posts;
#     kivran.exe's own LockFileEx (in the Windows test binary's lock holder)
#     holds it and the Linux kivran waits, then posts.
# Wine gets a prefix of its own in WIN_BUILD, made quietly and without a
# display; it works as root.
set -euo pipefail
win=$(cd "$1" && pwd)
lin=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="$win/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko to offer
unset DISPLAY
export HOME=${HOME:-/root}
fake_now="2026-12-24 09:07:00"
export FAKETIME_DONT_FAKE_MONOTONIC=1

started=$(date +%s)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine: making the prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi
# Under faketime wine would see its configuration as changed and update the
# prefix at every start; it is made once and kept.
echo disable >"$WINEPREFIX/.update-timestamp"
echo "wine: prefix ready in $(($(date +%s) - started)) s"

# --- 1. The test binary. ---
filter=$(grep -v '^#' "$src/testing/windows_left_out.txt" | grep -v '^$' |
  paste -sd: -)
count_tests() { # count_tests [FILTER]: how many tests the filter lets run
  (cd "$win" && wine ./kivran_tests.exe --gtest_list_tests ${1:+"$1"}) |
    tr -d '\r' | grep -c '^  '
}
all=$(count_tests)
kept=$(count_tests --gtest_filter="-$filter")
echo "wine: kivran_tests.exe holds $all tests; $((all - kept)) are left out" \
  "(testing/windows_left_out.txt says why), $kept run"
started=$(date +%s)
log="$win/wine_tests.log"
set +e
(cd "$win" && wine ./kivran_tests.exe --gtest_filter="-$filter") >"$log" 2>&1
rc=$?
set -e
tr -d '\r' <"$log" | grep -E '^\[  (PASSED|FAILED) |^\[==========\] [0-9]+ tests' ||
  true
if [ $rc != 0 ]; then
  tr -d '\r' <"$log" | grep -E '^\[  FAILED' || tail -n 40 "$log"
  echo "wine: kivran_tests.exe failed (exit $rc); the whole output: $log"
  exit 1
fi
passed=$(tr -d '\r' <"$log" | sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\./\1/p')
echo "wine: $passed tests passed under wine in $(($(date +%s) - started)) s"

# --- 2. The sample BBS, under wine and on Linux, at one faked moment. ---
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sample() { # sample DIR HMB KIVRAN RUNNER...
  local dir=$1 hmb=$2 kivran=$3
  shift 3
  mkdir -p "$dir"
  (cd "$dir" && faketime "$fake_now" "$@" "$hmb" init bbs \
    --templates bbs/run >/dev/null)
  for board in 1 2 3; do
    set +e
    (cd "$dir/bbs/run" && faketime "$fake_now" "$@" "$kivran" /D .. \
      /B "$board" >"../../console.$board" 2>"../../errors.$board")
    echo "exit $?" >>"$dir/console.$board"
    set -e
  done
  # hmb's own output, read back from the base the runs left.
  (cd "$dir" && "$@" "$hmb" list bbs >list.out 2>&1)
}
sample "$work/linux" "$lin/hmb" "$lin/kivran"
sample "$work/wine" "$win/hmb.exe" "$win/kivran.exe" wine
if ! diff -r "$work/linux" "$work/wine" >/dev/null; then
  echo "wine: the sample run under wine differs from the Linux run:"
  diff -r "$work/linux" "$work/wine" | head -n 20 || true
  for f in $(cd "$work/linux" && find . -type f | sort); do
    cmp -s "$work/linux/$f" "$work/wine/$f" || echo "  differs: $f"
  done
  exit 1
fi
files=$(cd "$work/linux" && find . -type f | wc -l)
echo "wine: the sample run under wine equals the Linux run in all $files" \
  "files (base files, KIVRAN.LOG, templates, console output, exit codes," \
  "hmb list)"

# --- 3. The base lock across the two systems. ---
# lock_test NAME HOLDER... -- KIVRAN...: the holder takes byte 407 of the
# sample's msginfo.bbs; the kivran run must wait (it asks the holder to let
# go through mbunlock.now and has not ended) and post once the holder has
# let go.
lock_test() {
  local name=$1
  shift
  local holder=() runner=()
  while [ "$1" != -- ]; do
    holder+=("$1")
    shift
  done
  shift
  runner=("$@")
  local dir="$work/lock-$name"
  mkdir -p "$dir"
  (cd "$dir" && "$lin/hmb" init bbs --templates bbs/run >/dev/null)
  mkfifo "$dir/release"
  # The holder answers one byte when it holds the lock, then waits for its
  # standard input.
  (cd "$dir/bbs" && "${holder[@]}" --lock-holder range msginfo.bbs 407 1 ofd \
    <"$dir/release" >"$dir/held") &
  local holder_pid=$!
  exec 7>"$dir/release"
  local waited=0
  until [ -s "$dir/held" ]; do
    sleep 0.1
    waited=$((waited + 1))
    [ $waited -lt 600 ] || {
      echo "wine: lock $name: the holder never answered"
      exit 1
    }
  done
  [ "$(od -An -tu1 "$dir/held" | tr -d ' ')" = 0 ] || {
    echo "wine: lock $name: the holder could not take byte 407"
    exit 1
  }
  (cd "$dir/bbs/run" && "${runner[@]}" /D .. /B 2 >"$dir/out" 2>&1
  echo $? >"$dir/rc") &
  local run_pid=$!
  waited=0
  until [ -e "$dir/bbs/mbunlock.now" ]; do
    sleep 0.1
    waited=$((waited + 1))
    [ $waited -lt 600 ] || {
      echo "wine: lock $name: kivran never asked for the lock (mbunlock.now)"
      exit 1
    }
  done
  if [ -e "$dir/rc" ]; then
    echo "wine: lock $name: kivran did not wait for the lock:"
    cat "$dir/out"
    exit 1
  fi
  echo G >&7
  exec 7>&-
  wait "$holder_pid"
  wait "$run_pid"
  if [ "$(cat "$dir/rc")" != 0 ] ||
    ! grep -q "^Bd 2 " "$dir/bbs/run/KIVRAN.LOG" ||
    ! "$lin/hmb" check "$dir/bbs" >/dev/null; then
    echo "wine: lock $name: kivran did not post after the lock was let go:"
    cat "$dir/out"
    exit 1
  fi
  echo "wine: lock $name: waited for byte 407, then posted"
}
lock_test linux-holds "$lin/kivran_tests" -- wine "$win/kivran.exe"
lock_test wine-holds wine "$win/kivran_tests.exe" -- "$lin/kivran"
echo "wine: all done"
