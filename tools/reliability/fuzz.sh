#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/rel-fuzz) and runs each for a bounded time,
# two at a time, from the seed corpus in fuzz/corpus plus what earlier runs found.
#   FUZZ_SECONDS=30   time per target
#   FUZZ_TARGETS="helpers lines"   a subset
# A failing input is kept under build/rel-fuzz/artifacts; replay it with
#   build/rel-fuzz/fuzz/<target>_fuzz <file>
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
source tools/common.sh
install_missing clang libclang-rt-14-dev cmake make libssl-dev

seconds=${FUZZ_SECONDS:-30}
targets=${FUZZ_TARGETS:-helpers lines quest_rule harddisk_rule pattern_set run}
build=$top/build/rel-fuzz
clangxx=$(command -v clang++-14 || command -v clang++)

step "fuzz build"
CXX=$clangxx cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCRIPTFIX_FUZZ=ON \
  -DSCRIPTFIX_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target $(for t in $targets; do echo "${t}_fuzz"; done)

mkdir -p "$build/artifacts" "$build/logs"
scratch=$(mktemp -d /dev/shm/sf-fuzz-XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The fuzzed runs keep their undo journal in the scratch folder, not the user's own.
export XDG_STATE_HOME=$scratch/state

run_target() {
  local t=$1 corpus=$build/corpus/$t dict=()
  mkdir -p "$corpus"
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  # The run target writes and flushes a file per input: keep that in memory.
  TMPDIR=$scratch ASAN_OPTIONS=quarantine_size_mb=16:detect_leaks=1 \
    "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "${dict[@]}" \
    "$corpus" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1
}

step "fuzzing ${seconds}s per target"
failed=() total=0
set -- $targets
while [ $# -gt 0 ]; do
  pids=() names=()
  for t in "$1" "${2:-}"; do
    [ -n "$t" ] || continue
    run_target "$t" & pids+=($!) names+=("$t")
  done
  shift; [ $# -gt 0 ] && shift
  for i in "${!pids[@]}"; do
    t=${names[$i]}
    if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed+=("$t"); fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -1)
    total=$((total + ${runs:-0}))
    printf '%-14s %10s executions  %s\n' "$t" "${runs:-?}" "$status"
  done
done
echo "fuzz executions in all: $total"

if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "---- $t ($build/logs/$t.log)"
    grep -E 'check failed|ERROR|SUMMARY|Test unit written' "$build/logs/$t.log" || tail -30 "$build/logs/$t.log"
  done
  exit 1
fi
