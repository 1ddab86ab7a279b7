#!/usr/bin/env bash
# End to end: the real scriptfix.exe under Wine on a virtual display, used as a person would with
# xdotool: type a folder, press each button by keyboard, a long run, open and cancel the folder
# browser, close the window. Checks the rewritten files and keeps screenshots in
# build/windows/artifacts/ (window.png, running.png taken mid-run, dialog.png; Wine's messages in
# wine.log) for a person to look at.
set -euo pipefail
suite=gui shot=failure.png
source "$(dirname "$0")/../desktop.sh" "$@"

# A crop of the screen as raw pixels, to see the log repainted during a run.
shot() { import -window root -crop "$2" "$1"; }
pixels() { convert "$1" rgb:- | md5sum; }

make_work gui
data=$work/data
mkdir -p "$data/Envir/QuestDiary" "$data/Envir/Market_Def"
printf '#CALL [.\\QuestDiary\\npc.txt] @main\nplain line\n' >"$data/Envir/a.txt"
printf 'ADDNAMELIST ..\\QuestDiary\\list.txt\r\n' >"$data/Envir/Market_Def/b.ini"
printf 'nothing here\n' >"$data/Envir/c.txt"

start_window "$artifacts/wine.log"
# The log's part of the window: below the buttons, inside its frame.
log_area="$((WIDTH - 40))x$((HEIGHT - 120))+$((X + 20))+$((Y + 100))"

# The path field has the focus: type the folder, Tab to the QuestDiary button and press it.
folder="Z:${data//\//\\}"
type_to field "$folder"
wait_field "$folder"
press field Tab
runs=$(ended_count)
press quest space
wait_ended "$runs"
same_bytes "$data/Envir/a.txt" '#CALL [..\\QuestDiary\\npc.txt] @main\r\nplain line\r\n' ||
  fail "the QuestDiary button did not rewrite a.txt: $(od -c "$data/Envir/a.txt" | head -n 3)"
same_bytes "$data/Envir/Market_Def/b.ini" 'ADDNAMELIST ..\\QuestDiary\\list.txt\r\n' ||
  fail "the QuestDiary button changed b.ini"

# Tab on to the HardDisk button.
press quest Tab
runs=$(ended_count)
press harddisk space
wait_ended "$runs"
same_bytes "$data/Envir/Market_Def/b.ini" 'ADDNAMELIST ..\\QuestDiary\\list.txt HardDisk\r\n' ||
  fail "the HardDisk button did not rewrite b.ini: $(od -c "$data/Envir/Market_Def/b.ini" | head -n 3)"
same_bytes "$data/Envir/c.txt" 'nothing here\n' || fail "c.txt was rewritten"
# Two lines in the log, one for each run.
expected="$folder\\Envir\\a.txt   1处修改"$'\n'"$folder\\Envir\\Market_Def\\b.ini   1处修改"
[ "$(log_text)" = "$expected" ] || fail "the log holds: $(log_text)"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$artifacts/window.png"

# The log is white, like any memo: a pixel near the window's lower right corner of the log.
pixel=$(convert "$artifacts/window.png" -format '%[pixel:p{'$((WIDTH - 60))','$((HEIGHT - 40))'}]' info:)
case "$pixel" in white | "srgb(255,255,255)" | "rgb(255,255,255)") ;; *) fail "log background is $pixel" ;; esac

# A long run: the log is repainted while it goes (two screenshots taken mid-run differ), and
# the window takes the next keys once it is done. The HardDisk button still has the focus.
many=$data/Envir/many
mkdir -p "$many"
total=3000
for i in $(seq "$total"); do printf 'LoadVar Human A B\n' >"$many/f$i.txt"; done
converted() { { grep -rlF HardDisk "$many" 2>/dev/null || true; } | wc -l; }
runs=$(ended_count)
press harddisk space
# Screenshots one after the other until two differ after the first file is done, or all files
# are; a run that never converts them all fails after two minutes.
moving=0
last=
until=$((SECONDS + 120))
while [ "$moving" -lt 2 ]; do
  shot "$work/mid.png" "$log_area"
  done_files=$(converted)
  [ "$done_files" -lt "$total" ] || break
  [ "$SECONDS" -lt "$until" ] || fail "the long run converted $done_files of $total files"
  [ "$done_files" -gt 0 ] || continue
  now=$(pixels "$work/mid.png")
  if [ -n "$last" ] && [ "$now" != "$last" ]; then
    moving=$((moving + 1))
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$artifacts/running.png"
  fi
  last=$now
done
[ "$moving" -ge 2 ] || fail "the log was not repainted during a long run ($moving changes seen)"
wait_ended "$runs" 120
[ "$(converted)" -eq "$total" ] || fail "the long run converted $(converted) of $total files"
# A line for each file, and b.ini once more: HardDisk marks a marked line again.
lines=$(log_text | wc -l)
[ "$lines" -eq $((total + 3)) ] || fail "the log holds $lines lines after the long run: $(log_text | grep -vF \\many\\)"

# Back to the path field, F4 opens the folder browser; Escape closes it again.
press harddisk shift+Tab
press quest shift+Tab
press field F4
wait_browser
import -window root "$artifacts/dialog.png"
press tree Escape
wait_no_browser
wait_idle

# Closing the window ends the program.
press field alt+F4
wait_gone
wait "$app" || fail "scriptfix.exe exited with status $?"
echo "gui: typed path, both buttons, a long run with its log repainted, folder browser and" \
  "close all worked; screenshots in ${artifacts#"$top"/}"
