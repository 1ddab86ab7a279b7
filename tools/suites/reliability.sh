#!/usr/bin/env bash
# Reliability: static checks, the native tests under sanitizers, fuzzing against the literal
# algorithms, the kill test, a live system's writers, users, signals and limits, and fault
# injection (natively and under Wine). About a quarter of an hour.
#   FUZZ_SECONDS (30), KILLS (100), KILL_SEED (random, printed) shorten or replay a run.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
source tools/common.sh
install_missing python3 util-linux acl strace cmake make g++ libssl-dev clang libclang-rt-14-dev clang-tidy \
  cppcheck libgtest-dev googletest g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64
rel=tools/reliability
start=$SECONDS

bash $rel/sanitizers.sh
bash $rel/fuzz.sh

step "scriptfix-cli for the kill and fault tests"
cmake -S . -B build/rel-cli -DCMAKE_BUILD_TYPE=Release -DSCRIPTFIX_TESTS=OFF >/dev/null
cmake --build build/rel-cli -j "$(nproc)" --target scriptfix-cli
cli=$top/build/rel-cli/scriptfix-cli

# Memory-backed scratch space: the kill test rewrites thousands of files a hundred times.
scratch=$(mktemp -d /dev/shm/sf-reliability-XXXXXX 2>/dev/null || mktemp -d)
chmod 755 "$scratch"
trap 'rm -rf "$scratch"' EXIT

# The kill test mostly waits for its moments to kill: the static checks use that time.
static_log=$scratch/static_checks.log
bash $rel/static_checks.sh >"$static_log" 2>&1 &
static_pid=$!
trap 'kill "$static_pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT

step "kill test"
python3 $rel/kill_test.py "$cli" "$scratch/kill" --kills "${KILLS:-100}" \
  ${KILL_SEED:+--seed "$KILL_SEED"}

static_status=0
wait $static_pid || static_status=$?
grep -vE '^\[ *[0-9]+%\]' "$static_log"
[ $static_status -eq 0 ] || exit $static_status

# Its failures are told at the end, so that the fault injection still runs.
step "live system"
live_status=0
python3 $rel/live_system.py "$cli" "$scratch/live" || live_status=$?

step "fault injection"
python3 $rel/faults.py "$cli" "$scratch/faults"

step "fault injection under Wine"
cmake -S . -B build/rel-win -DCMAKE_BUILD_TYPE=Release -DSCRIPTFIX_TESTS=OFF \
  -DSCRIPTFIX_WINDOW=OFF -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build build/rel-win -j "$(nproc)" --target scriptfix-cli sf-fault-helper
prefix=$top/build/windows/wineprefix
[ -f "$prefix/system.reg" ] || prefix=$top/build/rel-win/wineprefix
wine_prefix "$prefix"
python3 $rel/wine_faults.py build/rel-win/scriptfix-cli.exe build/rel-win/sf-fault-helper.exe "$prefix"

[ $live_status -eq 0 ] || { step "live system FAILED (see above)"; exit $live_status; }
step "reliability passed in $((SECONDS - start)) s"
