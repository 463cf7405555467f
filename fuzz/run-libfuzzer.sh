#!/usr/bin/env bash
# Fuzzes one target with libFuzzer for a number of seconds on one core, starting from its seed
# corpus, and prints what the run did:
#   fuzz/run-libfuzzer.sh yamux_session 600
# The growing corpus and any findings live outside the checkout, in
# ${NORVEX_FUZZ_DIR:-$HOME/.cache/norvex-fuzz}/<target>/{corpus,findings}; a later run of the same
# target goes on from that corpus. NORVEX_FUZZ_CPU picks the core (the last one unless set).
# A crash, a leak, an input that takes over 1 s and a run whose memory passes its bound are
# findings; the run goes on after each until the time is up. An input timed out only because the
# machine was busy (it runs through alone) is set aside as a stall. Replay one with the dev build
# (build/dev/fuzz/fuzz_<target> FILE), fix it, and add the input to fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 TARGET [SECONDS]   (targets: fuzz/*_fuzz.cpp)" >&2
  exit 2
fi
target=$1
seconds=${2:-300}
if [[ ! -f fuzz/${target}_fuzz.cpp ]]; then
  echo "no fuzz target named '$target' (fuzz/${target}_fuzz.cpp)" >&2
  exit 2
fi
if ! command -v clang++-19 >/dev/null; then
  echo "the fuzz preset needs clang 19: apt-get install clang-19 libclang-rt-19-dev" >&2
  exit 2
fi
cpu=${NORVEX_FUZZ_CPU:-$(($(nproc) - 1))}
work=${NORVEX_FUZZ_DIR:-$HOME/.cache/norvex-fuzz}/$target
corpus=$work/corpus
findings=$work/findings
mkdir -p "$corpus" "$findings"

[[ -f build/fuzz/CMakeCache.txt ]] || cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "fuzz_$target" >/dev/null
binary=build/fuzz/fuzz/fuzz_$target

# ASan holds up to 256 MiB of freed memory back to catch late uses; a smaller quarantine keeps
# the memory bound about what the decoder itself holds. The bound on one input's memory is
# 256 MiB, and the process as a whole may not pass 512 MiB.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=64:malloc_context_size=10}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log=$work/run.log
: >"$log"
executions=0
runs=0
start=$(date +%s)
touch "$work/.started"  # what this run found is newer than this
# libFuzzer stops at the first finding; it is started again until the time is used up.
while :; do
  left=$((start + seconds - $(date +%s)))
  ((left > 0)) || break
  runs=$((runs + 1))
  taskset -c "$cpu" "$binary" -max_total_time="$left" -timeout=1 -malloc_limit_mb=256 \
    -rss_limit_mb=512 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$corpus" "fuzz/corpus/$target" >"$work/last.log" 2>&1 || true
  cat "$work/last.log" >>"$log"
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/last.log" | tail -n 1)
  if [[ -z $n ]]; then
    # A finding ends the process before the final figures; its last status line has the count.
    n=$(grep -oE '^#[0-9]+' "$work/last.log" | tail -n 1 | tr -d '#')
  fi
  executions=$((executions + ${n:-0}))
  grep -q '^Done ' "$work/last.log" && break
  found=$(sed -n 's/.*Test unit written to //p' "$work/last.log" | tail -n 1)
  if [[ -z $found ]]; then
    echo "fuzz_$target stopped without a finding or its final figures; see $work/last.log" >&2
    tail -n 20 "$work/last.log" >&2
    exit 1
  fi
  # On a loaded machine the process can wait over a second for a core while one input runs. An
  # input that runs through alone, five times, each within the bound was that wait, not a
  # hang: it is set aside under stalls/ and not counted.
  if [[ $(basename "$found") == timeout-* ]] &&
    taskset -c "$cpu" "$binary" -timeout=1 -runs=5 "$found" >"$work/replay.log" 2>&1; then
    mkdir -p "$findings/stalls"
    mv "$found" "$findings/stalls/"
    echo "stall: $found ran through alone within 1 s (the machine was busy)" >&2
    continue
  fi
  echo "finding: $found" >&2
  # The same input found again means the fuzzer can get no further past it: fix it first.
  if [[ " ${seen:-} " == *" $found "* ]]; then
    echo "found $found a second time; stopping" >&2
    break
  fi
  seen="${seen:-} $found"
done
elapsed=$(($(date +%s) - start))
((elapsed > 0)) || elapsed=1
count() { find "$findings" -maxdepth 1 -type f -name "$1" -newer "$work/.started" | wc -l; }
echo "target:          $target (core $cpu, $elapsed s, $runs fuzzer start(s))"
echo "executions:      $executions"
echo "executions/s:    $((executions / elapsed))"
echo "corpus:          $(find "$corpus" -type f | wc -l) inputs in $corpus"
echo "crashes:         $(($(count 'crash-*') + $(count 'leak-*')))"
echo "hangs:           $(count 'timeout-*')"
echo "stalls:          $(find "$findings/stalls" -type f -newer "$work/.started" 2>/dev/null | wc -l) (a busy machine's waits, set aside in $findings/stalls)"
echo "over memory:     $(count 'oom-*')"
echo "findings:        $findings ($(find "$findings" -maxdepth 1 -type f | wc -l) from every run)"
