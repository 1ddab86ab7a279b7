#!/usr/bin/env bash
# The Windows tests' emulator: runs a test program under Wine. On a loaded machine a Wine process
# now and then ends at once having written nothing at all, before the program's main runs (every
# test program here writes a line first). Such a start is made again, once, and said on stderr;
# any other end is the test's own.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2; do
  /usr/lib/wine/wine64 "$@" 2>"$err" | tee "$out"
  status=${PIPESTATUS[0]}
  cat "$err" >&2
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ] || [ "$attempt" -eq 2 ]; then break; fi
  echo "wine_test_run: $1 ended with status $status before writing anything; started again" >&2
done
exit "$status"
