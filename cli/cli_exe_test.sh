#!/usr/bin/env bash
# The real scriptfix-cli binary over a small folder: standard output, standard error and exit
# status as a user sees them. usage: cli_exe_test.sh BINARY [--wine]
set -euo pipefail
cli=$1
wine=${2:-}
dir=$(mktemp -d /tmp/sf-cli-XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$dir/data/sub"
printf 'LoadVar a\nnothing\nReadLine\n' >"$dir/data/a.txt"
printf '.\\QuestDiary\\x.txt\r\n' >"$dir/data/sub/b.ini"
printf 'LoadVar' >"$dir/data/sub/c.dat"

if [ -n "$wine" ]; then
  run() { /usr/lib/wine/wine64 "$cli" "$@"; }
  root='Z:'${dir//\//\\}'\data'
  sep='\'
  suffix=$'\xB4\xA6\xD0\xDE\xB8\xC4'  # 处修改 in the ANSI code page 936, as redirected
else
  run() { "$cli" "$@"; }
  root=$dir/data
  sep=/
  suffix='处修改'
fi

status=0
out=$(run harddisk "$root" 2>"$dir/err") || status=$?
[ "$status" = 0 ] || fail "exit status $status: $(cat "$dir/err")"
expected="$root${sep}a.txt   2$suffix"
[ "$out" = "$expected" ] || fail "report: got [$out], expected [$expected]"
[ ! -s "$dir/err" ] || fail "standard error: $(cat "$dir/err")"
[ "$(od -An -c "$dir/data/a.txt" | tr -d ' \n')" = 'LoadVaraHardDisk\r\nnothing\r\nReadLineHardDisk\r\n' ] ||
  fail "a.txt: $(od -c "$dir/data/a.txt")"

out=$(run --dry-run quest "$root") || fail "dry run"
[ "$out" = "$root${sep}sub${sep}b.ini   1$suffix" ] || fail "dry run report: [$out]"
grep -q '^\.\\QuestDiary' "$dir/data/sub/b.ini" || fail "the dry run wrote"

status=0
run quest "$root${sep}missing" >/dev/null 2>"$dir/err" || status=$?
[ "$status" = 2 ] || fail "missing folder: exit status $status"
grep -q 'not an existing folder' "$dir/err" || fail "missing folder: $(cat "$dir/err")"

status=0
run --bogus quest "$root" >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "unknown option: exit status $status"

if [ -z "$wine" ]; then
  # A script name whose file is gone stops the run: exit 1, the message as the error box shows it.
  ln -s "$dir/gone" "$dir/data/sub/z.txt"
  status=0
  run quest "$root" >"$dir/out" 2>"$dir/err" || status=$?
  [ "$status" = 1 ] || fail "file error: exit status $status"
  [ "$(cat "$dir/err")" = "Cannot open file \"$root/sub/z.txt\". No such file or directory." ] ||
    fail "file error: $(cat "$dir/err")"
fi
if [ -z "$wine" ]; then
  # A report nobody reads (a closed pipe, a full disk) stops the run with a message and status 1,
  # instead of a kill by SIGPIPE part way or a success that lost the report. The pipe's reader is
  # closed before the run starts; the child gets SIGPIPE's default action back, as from a shell.
  mkdir -p "$dir/many"
  for i in 1 2 3 4 5; do printf 'QuestDiary\r\n' >"$dir/many/f$i.txt"; done
  converted() { grep -l '^\.\.\\QuestDiary' "$dir"/many/*.txt 2>/dev/null | wc -l; }
  closed_pipe() {
    python3 -c 'import os, subprocess, sys
r, w = os.pipe()
os.close(r)
sys.exit(subprocess.call(sys.argv[1:], stdout=w))' "$cli" "$@"
  }
  lost='scriptfix-cli: cannot write the report to standard output'
  status=0
  closed_pipe --diff quest "$dir/many" 2>"$dir/err" || status=$?
  [ "$status" = 1 ] || fail "closed pipe: exit status $status"
  [ "$(cat "$dir/err")" = "$lost" ] || fail "closed pipe: $(cat "$dir/err")"
  # With --diff each file is reported as soon as it is in place: the first one stops the run.
  [ "$(converted)" = 1 ] || fail "closed pipe: $(converted) files rewritten, expected 1"
  status=0
  run --diff quest "$dir/many" >/dev/full 2>"$dir/err" || status=$?
  [ "$status" = 1 ] || fail "full disk: exit status $status"
  [ "$(cat "$dir/err")" = "$lost" ] || fail "full disk: $(cat "$dir/err")"
  [ "$(converted)" = 2 ] || fail "full disk: $(converted) files rewritten, expected 2"
  # The usual way: whether the reader is gone before the report is written is up to chance.
  { status=0; run quest "$dir/many" 2>"$dir/err" || status=$?; echo "$status" >"$dir/status"; } |
    true
  case $(cat "$dir/status") in
    0) [ ! -s "$dir/err" ] || fail "| true: $(cat "$dir/err")" ;;
    1) [ "$(cat "$dir/err")" = "$lost" ] || fail "| true: $(cat "$dir/err")" ;;
    *) fail "| true: exit status $(cat "$dir/status")" ;;
  esac
  [ "$(converted)" = 5 ] || fail "| true: $(converted) files rewritten, expected all 5"
fi
echo "scriptfix-cli behaves"
