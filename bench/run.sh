#!/usr/bin/env bash
# The benchmarks in one command: builds the release tree with the benchmark tools, then times
# scriptfix-cli against the I/O floor, GNU sed, perl and ripgrep on a generated tree, and a
# changing run with its undo journal against the same run without (--no-undo), and prints the
# table. --micro also runs the micro-benchmarks of the rules and the line split; --wine also
# times the Windows build under Wine against the Win32 floors (bench/wine_rows.sh).
#
#   bench/run.sh [--micro] [--wine] [driver flags: --reps N --files N --folders N --mb N --seed N]
#
# SF_BENCH_WORK names the work folder (default /var/tmp/sf-bench; it must be on a disk file
# system, not tmpfs, and needs about 1.5 GB: the runs' undo journal is kept there too).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/common.sh

micro=0 wine=0
while [ "${1:-}" = "--micro" ] || [ "${1:-}" = "--wine" ]; do
  [ "$1" = "--micro" ] && micro=1
  [ "$1" = "--wine" ] && wine=1
  shift
done

install_missing cmake make g++ libssl-dev libbenchmark-dev ripgrep sed perl findutils coreutils
cmake -S . -B build/bench-rel -DCMAKE_BUILD_TYPE=Release -DSCRIPTFIX_TESTS=OFF >/dev/null
cmake --build build/bench-rel -j "$(nproc)" --target scriptfix-cli sf-gen-tree sf-io-floor sf-write-floor sf-bench
build/bench-rel/bench/sf-bench --bin build/bench-rel --work "${SF_BENCH_WORK:-/var/tmp/sf-bench}" "$@"

if [ "$wine" = 1 ]; then
  bench/wine_rows.sh "${SF_BENCH_WORK:-/var/tmp/sf-bench}" build/bench-rel/bench/sf-gen-tree "$@"
fi

if [ "$micro" = 1 ]; then
  cmake --build build/bench-rel -j "$(nproc)" --target sf-micro
  build/bench-rel/bench/sf-micro --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
fi
