#!/usr/bin/env bash
# Fuzzes one target with AFL++ for a while, starting from its corpus:
#   fuzz/run-afl.sh yamux_session 600
# Findings land in build/fuzz/afl/<target>/; add minimised new inputs to fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1
seconds=${2:-300}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "fuzz_$target" >/dev/null
out=build/fuzz/afl/$target
mkdir -p "$out"
AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 \
  timeout --preserve-status "$seconds" \
  afl-fuzz -m none -i "fuzz/corpus/$target" -o "$out" -- "build/fuzz/fuzz/fuzz_$target" @@ \
  >"$out/afl.log" 2>&1 || true
tail -n 3 "$out/afl.log"
ls "$out/default/crashes" 2>/dev/null | grep -v README || echo "no crashes"
