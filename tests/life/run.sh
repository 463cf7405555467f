#!/bin/sh
# The day in the life of four programs (day_test.cpp), short or long. It builds nothing: it runs
# the test program of the dev build, or the one given.
#
#   tests/life/run.sh                     the short form, as CI runs it: seed 82, one round
#   tests/life/run.sh --long              rounds for an hour, the seed drawn and printed
#   tests/life/run.sh --long --seed N     the same rounds again: a failure replayed
#   tests/life/run.sh --minutes M         rounds for M minutes (implies --long)
#   tests/life/run.sh --file-mib S        a file of S MiB each round (64)
#   tests/life/run.sh --binary PATH       this test program instead of the dev build's
#
# It needs root (network namespaces). The figures come at the end, the "day figure" lines; the
# exit status is the test program's.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
binary="$here/../../build/dev/tests/life/life_day_test"
seed=""
minutes=0
file_mib=""

usage() {
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --long) [ "$minutes" = 0 ] && minutes=60 ;;
    --minutes) [ $# -ge 2 ] || usage; minutes=$2; shift ;;
    --seed) [ $# -ge 2 ] || usage; seed=$2; shift ;;
    --file-mib) [ $# -ge 2 ] || usage; file_mib=$2; shift ;;
    --binary) [ $# -ge 2 ] || usage; binary=$2; shift ;;
    -h | --help) usage ;;
    *) echo "run.sh: unknown argument $1" >&2; usage ;;
  esac
  shift
done

case "$minutes" in
  '' | *[!0-9.]*) echo "run.sh: --minutes takes a number" >&2; exit 2 ;;
esac
if [ -z "$seed" ]; then
  if [ "$minutes" = 0 ]; then
    seed=82
  else
    seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')
  fi
fi
case "$seed" in
  '' | *[!0-9]*) echo "run.sh: --seed takes a number" >&2; exit 2 ;;
esac
if [ ! -x "$binary" ]; then
  echo "run.sh: no test program at $binary (build the dev preset, or give --binary)" >&2
  exit 2
fi

echo "run.sh: seed $seed, $minutes minutes (0: one round); replay with --seed $seed"
LIFE_DAY_SEED=$seed
LIFE_DAY_MINUTES=$minutes
export LIFE_DAY_SEED LIFE_DAY_MINUTES
if [ -n "$file_mib" ]; then
  LIFE_DAY_FILE_MIB=$file_mib
  export LIFE_DAY_FILE_MIB
fi
status=0
"$binary" --gtest_filter='LifeDay.*' || status=$?
echo "run.sh: seed $seed, exit $status"
exit $status
