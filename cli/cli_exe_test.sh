#!/usr/bin/env bash
# The real scriptfix-cli binary over a small folder: standard output, standard error and exit
# status as a user sees them. usage: cli_exe_test.sh BINARY [--wine]
set -euo pipefail
cli=$(realpath "$1")
wine=${2:-}
dir=$(mktemp -d /tmp/sf-cli-XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$dir/data/sub"
printf 'LoadVar a\nnothing\nReadLine\n' >"$dir/data/a.txt"
printf '.\\QuestDiary\\x.txt\r\n' >"$dir/data/sub/b.ini"
printf 'LoadVar' >"$dir/data/sub/c.dat"

# The undo journal goes to a state folder of the test's own, $state. Under Wine the prefix sets
# LOCALAPPDATA whatever the environment says, so cmd sets it for each run; arguments hold no
# spaces.
state=$dir/state
win() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
if [ -n "$wine" ]; then
  run() { /usr/lib/wine/wine64 cmd /c "set LOCALAPPDATA=$(win "$state")&& $(win "$cli") $*"; }
  root='Z:'${dir//\//\\}'\data'
  sep='\'
  suffix=$'\xB4\xA6\xD0\xDE\xB8\xC4'  # 处修改 in the ANSI code page 936, as redirected
  restored=$'\xD2\xD1\xBB\xD6\xB8\xB4'  # 已恢复
else
  export XDG_STATE_HOME=$state
  run() { XDG_STATE_HOME=$state "$cli" "$@"; }
  root=$dir/data
  sep=/
  suffix='处修改'
  restored='已恢复'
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
# ---- Undo ----
# A folder of the user's own naming, Chinese included; its files in every break style.
u=$dir/u
mkdir -p "$u/data/任务"
printf 'LoadVar a\nQuestDiary\n' >"$u/data/a.txt"
printf 'SaveVar\r\n.\\QuestDiary\\b.txt' >"$u/data/任务/b.ini"
printf 'nothing\r\n' >"$u/data/c.txt"
cp -r "$u/data" "$u/original"
if [ -n "$wine" ]; then uroot=$(win "$u/data"); dot='.\data\'; else uroot=$u/data; dot=./data/; fi
a_line="$uroot${sep}a.txt   $restored"
b_line="$uroot${sep}任务${sep}b.ini   $restored"
[ -z "$wine" ] || b_line="$uroot${sep}"$'\xC8\xCE\xCE\xF1'"${sep}b.ini   $restored"
both=$(printf '%s\n' "$b_line" "$a_line" | sort)
undo() {  # undo FOLDER [--dry-run]: status, standard output sorted, standard error
  local status=0
  (cd "$u" && run ${2:-} undo "$1") >"$dir/out" 2>"$dir/err" || status=$?
  sort "$dir/out" -o "$dir/out"
  echo "$status"
}
same_tree() { diff -r "$u/data" "$1" >/dev/null; }

# HardDisk twice, over the folder named three ways; undone twice, the files are as before each.
(cd "$u" && run harddisk data >/dev/null) || fail "undo: first run"
cp -r "$u/data" "$u/once"
(cd "$u" && run harddisk "$dot" >/dev/null) || fail "undo: second run"
cp -r "$u/data" "$u/twice"
[ "$(undo "$uroot" --dry-run)" = 0 ] || fail "undo --dry-run: $(cat "$dir/err")"
[ "$(cat "$dir/out")" = "$both" ] || fail "undo --dry-run printed [$(cat "$dir/out")]"
same_tree "$u/twice" || fail "undo --dry-run wrote"
[ "$(undo "$uroot")" = 0 ] || fail "undo: status $(cat "$dir/err")"
[ "$(cat "$dir/out")" = "$both" ] || fail "undo printed [$(cat "$dir/out")], expected [$both]"
[ ! -s "$dir/err" ] || fail "undo: standard error $(cat "$dir/err")"
same_tree "$u/once" || fail "undo did not take back the second run"
[ "$(undo "$dot")" = 0 ] || fail "second undo: $(cat "$dir/err")"
same_tree "$u/original" || fail "two undos did not give the original bytes"
[ "$(undo data)" = 2 ] || fail "third undo: not status 2"
grep -q '^scriptfix-cli: nothing to undo in "data"$' "$dir/err" || fail "nothing to undo: $(cat "$dir/err")"
(cd "$u" && run history data) >"$dir/history" || fail "history"
[ "$(wc -l <"$dir/history")" = 2 ] && [ "$(grep -cF -- "   harddisk   $uroot   2 files   undone" "$dir/history")" = 2 ] ||
  fail "history: $(cat "$dir/history")"

# A file changed since the run is left and named on standard error: status 1.
(cd "$u" && run quest data >/dev/null 2>"$dir/err") || fail "quest run: $(cat "$dir/err")"
printf 'by hand\r\n' >"$u/data/a.txt"
[ "$(undo data)" = 1 ] || fail "undo over a changed file: not status 1"
[ "$(cat "$dir/out")" = "$b_line" ] || fail "undo over a changed file printed [$(cat "$dir/out")]"
[ "$(cat "$dir/err")" = "$uroot${sep}a.txt   left as it is: changed since the run" ] ||
  fail "undo over a changed file: standard error [$(cat "$dir/err")]"
cmp -s "$u/data/任务/b.ini" "$u/original/任务/b.ini" || fail "b.ini not restored"
[ "$(od -An -c "$u/data/a.txt" | tr -d ' \n')" = 'byhand\r\n' ] || fail "a.txt was touched"
cp "$u/original/a.txt" "$u/data/a.txt"

# A journal cut short (truncate) is damage, not a run that was stopped: undo exits 1 naming it and
# restores nothing; history still lists the run. With its bytes back the run is undone.
(cd "$u" && run harddisk data >/dev/null) || fail "run before the cut"
cp -r "$u/data" "$u/cut"
pack=$(ls "$state/scriptfix" | grep '\.journal$' | sort | tail -1)
cp "$state/scriptfix/$pack" "$dir/whole.journal"
truncate -s $(($(stat -c %s "$dir/whole.journal") / 2)) "$state/scriptfix/$pack"
if [ -n "$wine" ]; then shown="$(win "$state")\\scriptfix\\$pack"; else shown=$state/scriptfix/$pack; fi
[ "$(undo data)" = 1 ] || fail "undo of a cut journal: not status 1"
case $(cat "$dir/err") in
  "Damaged undo journal \"$shown\": "*"cut short.") ;;
  *) fail "undo of a cut journal: [$(cat "$dir/err")]" ;;
esac
[ ! -s "$dir/out" ] || fail "undo of a cut journal restored $(cat "$dir/out")"
same_tree "$u/cut" || fail "undo of a cut journal touched a file"
(cd "$u" && run history data) >"$dir/history" || fail "history of a cut journal"
grep -qF -- "   harddisk   $uroot   damaged journal \"$shown\": it ends at byte " "$dir/history" ||
  fail "history of a cut journal: $(cat "$dir/history")"
cp "$dir/whole.journal" "$state/scriptfix/$pack"
[ "$(undo data)" = 0 ] || fail "undo of the journal made whole: $(cat "$dir/err")"
same_tree "$u/original" || fail "undo of the journal made whole left a file"

# A folder that is not there (moved away, or on a drive removed): status 2 each time, nothing
# read or written, and the run stays; with the folder back, the undo restores it.
(cd "$u" && run harddisk data >/dev/null) || fail "run before the move"
mv "$u/data" "$u/data.moved"
for dry in --dry-run "" ""; do
  [ "$(undo data $dry)" = 2 ] || fail "undo $dry of a moved folder: not status 2"
  grep -q '^scriptfix-cli: not an existing folder: "data"$' "$dir/err" ||
    fail "undo of a moved folder: [$(cat "$dir/err")]"
  [ ! -s "$dir/out" ] || fail "undo of a moved folder printed [$(cat "$dir/out")]"
done
mv "$u/data.moved" "$u/data"
[ "$(undo data)" = 0 ] || fail "undo with the folder back: $(cat "$dir/err")"
[ "$(cat "$dir/out")" = "$both" ] || fail "undo with the folder back printed [$(cat "$dir/out")]"
same_tree "$u/original" || fail "undo with the folder back: not the original bytes"

# A run whose journal passes the limit (made long by truncate: a tail past its seal belongs to no
# file) stays while it is its folder's latest: a run over another folder keeps it, and the next
# run over its folder drops it and says so on standard error. The runs before are cleared first.
rm "$state/scriptfix/"*.journal
(cd "$u" && run harddisk data >/dev/null) || fail "run before the journal grew"
pack=$(ls "$state/scriptfix" | grep '\.journal$' | sort | tail -1)
truncate -s 513M "$state/scriptfix/$pack"
mkdir "$u/other" && printf 'LoadVar\n' >"$u/other/x.txt"
(cd "$u" && run harddisk other) >/dev/null 2>"$dir/err" || fail "run over another folder"
[ ! -s "$dir/err" ] || fail "run over another folder: [$(cat "$dir/err")]"
[ -f "$state/scriptfix/$pack" ] || fail "a run over another folder dropped the folder's last run"
(cd "$u" && run harddisk data) >/dev/null 2>"$dir/err" || fail "run after the journal grew"
case $(cat "$dir/err") in
  "scriptfix-cli: the undo journal is past its limit: the harddisk run over \"$uroot\" of "*" (2 files) can no longer be undone") ;;
  *) fail "the run that dropped a run said: [$(cat "$dir/err")]" ;;
esac
[ ! -e "$state/scriptfix/$pack" ] || fail "the dropped run's journal is still there"
[ "$(undo data)" = 0 ] || fail "undo after a run was dropped: $(cat "$dir/err")"
[ "$(undo data)" = 2 ] || fail "the dropped run was undone"
rm -r "$u/other"
cp -r "$u/original/." "$u/data/"

if [ -z "$wine" ]; then
  # A file swapped for a link leading out of the folder is left, and the file out there never
  # touched.
  (cd "$u" && run harddisk data >/dev/null) || fail "run before the link"
  printf 'LoadVar outside\r\n' >"$dir/outside.txt"
  rm "$u/data/a.txt" && ln -s "$dir/outside.txt" "$u/data/a.txt"
  [ "$(undo data --dry-run)" = 1 ] || fail "dry undo over a link out: not status 1"
  [ "$(undo data)" = 1 ] || fail "undo over a link out: not status 1"
  [ "$(cat "$dir/err")" = "$uroot/a.txt   left as it is: a link now leads it out of the folder" ] ||
    fail "undo over a link out: [$(cat "$dir/err")]"
  [ "$(cat "$dir/outside.txt")" = $'LoadVar outside\r' ] || fail "the file out of the folder was touched"
  rm "$u/data/a.txt" && cp "$u/original/a.txt" "$u/data/a.txt"
  same_tree "$u/original" || fail "undo over a link out: b.ini not restored"

  # Undo reads and writes a piece at a time: a file of 300 MB goes back under a memory limit of
  # a third of its size, byte for byte. (AddressSanitizer reserves far more than that up front.)
  limit=100000
  ! grep -qa __asan_init "$cli" || limit=unlimited
  mkdir "$u/big"
  { yes 'LoadVar HUMAN 1' || true; } | head -c 300M >"$u/big/big.txt"
  sum=$(sha256sum <"$u/big/big.txt")
  run harddisk "$u/big" >/dev/null || fail "run over a large file"
  for dry in --dry-run ""; do
    status=0
    (ulimit -v $limit && run $dry undo "$u/big") >"$dir/out" 2>"$dir/err" || status=$?
    [ "$status" = 0 ] || fail "undo $dry of a large file under a memory limit: $status $(cat "$dir/err")"
    [ "$(cat "$dir/out")" = "$u/big/big.txt   $restored" ] || fail "undo $dry of a large file: [$(cat "$dir/out")]"
  done
  [ "$(sha256sum <"$u/big/big.txt")" = "$sum" ] || fail "the large file is not its original"
  rm -rf "$u/big"
fi

# No journal: with --no-undo, in a dry run; a state folder that cannot be written stops the run
# before any file is touched, naming the journal.
saved_state=$state
state=$dir/state-none
run --no-undo quest "$uroot" >/dev/null || fail "--no-undo run"
run --dry-run harddisk "$uroot" >/dev/null || fail "dry run"
[ -z "$(find "$state" -name '*.journal' 2>/dev/null)" ] || fail "a journal was kept: $(ls -R "$state")"
cp -r "$u/original/." "$u/data/"
printf 'a file\n' >"$dir/state-file"
state=$dir/state-file
status=0
run harddisk "$uroot" >"$dir/out" 2>"$dir/err" || status=$?
[ "$status" = 1 ] || fail "unwritable state folder: status $status"
if [ -n "$wine" ]; then journal="$(win "$state")\\scriptfix\\00000001.journal"; else journal=$state/scriptfix/00000001.journal; fi
case $(cat "$dir/err") in
  "Cannot create file \"$journal\". "*) ;;
  *) fail "unwritable state folder: [$(cat "$dir/err")]" ;;
esac
[ ! -s "$dir/out" ] || fail "unwritable state folder: reported $(cat "$dir/out")"
same_tree "$u/original" || fail "unwritable state folder: a file was touched"
[ -z "$(find "$u/data" -name '.scriptfix-*' -o -name 'sf*.tmp')" ] || fail "a temporary file was left"
state=$saved_state

echo "scriptfix-cli behaves"
