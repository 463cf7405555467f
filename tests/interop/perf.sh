#!/usr/bin/env bash
# Measures one perf stream's throughput between two js-libp2p peers and between our host and a
# js peer, each way, in one run of the release build (not part of the test suite).
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ ! -f tests/interop/node_modules/.package-lock.json ]; then
  (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)
fi
cmake --preset release >/dev/null
cmake --build --preset release --target interop_bench
exec build/release/tests/interop/interop_bench "$@"
