#!/usr/bin/env bash
# The benchmarks in one command: builds the release tree with the benchmark tools, then times
# scriptfix-cli against the I/O floor, GNU sed, perl and ripgrep on a generated tree and prints
# the table. --micro also runs the micro-benchmarks of the rules and the line split.
#
#   bench/run.sh [--micro] [driver flags: --reps N --files N --folders N --mb N --seed N]
#
# SF_BENCH_WORK names the work folder (default /var/tmp/sf-bench; it must be on a disk file
# system, not tmpfs, and needs about 1 GB).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/common.sh

micro=0
if [ "${1:-}" = "--micro" ]; then
  micro=1
  shift
fi

install_missing cmake make g++ libbenchmark-dev ripgrep sed perl findutils coreutils
cmake -S . -B build/bench-rel -DCMAKE_BUILD_TYPE=Release -DSCRIPTFIX_TESTS=OFF >/dev/null
cmake --build build/bench-rel -j "$(nproc)" --target scriptfix-cli sf-gen-tree sf-io-floor sf-write-floor sf-bench
build/bench-rel/bench/sf-bench --bin build/bench-rel --work "${SF_BENCH_WORK:-/var/tmp/sf-bench}" "$@"

if [ "$micro" = 1 ]; then
  cmake --build build/bench-rel -j "$(nproc)" --target sf-micro
  build/bench-rel/bench/sf-micro --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
fi
