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
echo "scriptfix-cli behaves"
