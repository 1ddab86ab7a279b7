#!/usr/bin/env bash
# End to end: the real scriptfix.exe under Wine on a virtual display, used as a person would with
# xdotool: type a folder, press each button by keyboard, a long run, open and cancel the folder
# browser, close the window. Checks the rewritten files and keeps screenshots in
# build/windows/artifacts/ (window.png, running.png taken mid-run, dialog.png; Wine's messages in
# wine.log) for a person to look at.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
suite=gui shot=failure.png
source "$top/tools/desktop.sh" "$@"

windows() { xdotool search --onlyvisible --class scriptfix.exe 2>/dev/null | sort; }
count_windows() { windows | wc -l; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# With no window manager, a key goes to the window with the X input focus (or, with none, to
# the one under the pointer), which is not always the one just opened. So the pointer moves
# over the window meant, it is given the focus, and keys go only once it has it.
focus() {
  xdotool mousemove --window "$1" 30 30
  focused "$1" || xdotool windowfocus "$1" 2>/dev/null || true
  wait_for 30 focused "$1"
}
keys_to() {
  local window=$1
  shift
  focus "$window" || fail "window $window did not get the focus for: $*"
  xdotool key --delay 40 "$@"
}

# A crop of the screen as raw pixels, to tell two moments of a window apart.
shot() { import -window root -crop "$2" "$1"; }
pixels() { convert "$1" rgb:- | md5sum; }
# Whether an area of the screen looks as it did when last asked (a first call never does).
stable() {
  shot "$work/now.png" "$1"
  local now
  now=$(pixels "$work/now.png")
  [ "$now" = "$(cat "$work/before" 2>/dev/null)" ] && return 0
  echo "$now" >"$work/before"
  return 1
}

work=$(mktemp -d /tmp/sf-gui-XXXXXX)
trap 'rm -rf "$work"' EXIT
data=$work/data
mkdir -p "$data/Envir/QuestDiary" "$data/Envir/Market_Def"
printf '#CALL [.\\QuestDiary\\npc.txt] @main\nplain line\n' >"$data/Envir/a.txt"
printf 'ADDNAMELIST ..\\QuestDiary\\list.txt\r\n' >"$data/Envir/Market_Def/b.ini"
printf 'nothing here\n' >"$data/Envir/c.txt"

start_window "$artifacts/wine.log"
# The log's part of the window: below the buttons, inside its frame.
log_area="$((WIDTH - 40))x$((HEIGHT - 120))+$((X + 20))+$((Y + 100))"

# The path field has the focus: type the folder, Tab to the QuestDiary button and press it.
focus "$window" || fail "the window did not get the focus"
xdotool type --delay 15 "Z:${data//\//\\}"
keys_to "$window" Tab space
wait_for 30 same_bytes "$data/Envir/a.txt" '#CALL [..\\QuestDiary\\npc.txt] @main\r\nplain line\r\n' ||
  fail "the QuestDiary button did not rewrite a.txt: $(od -c "$data/Envir/a.txt" | head -n 3)"
same_bytes "$data/Envir/Market_Def/b.ini" 'ADDNAMELIST ..\\QuestDiary\\list.txt\r\n' ||
  fail "the QuestDiary button changed b.ini"

# Tab on to the HardDisk button.
keys_to "$window" Tab space
wait_for 30 same_bytes "$data/Envir/Market_Def/b.ini" 'ADDNAMELIST ..\\QuestDiary\\list.txt HardDisk\r\n' ||
  fail "the HardDisk button did not rewrite b.ini: $(od -c "$data/Envir/Market_Def/b.ini" | head -n 3)"
same_bytes "$data/Envir/c.txt" 'nothing here\n' || fail "c.txt was rewritten"
# Two lines in the log, painted: the log stops changing.
rm -f "$work/before"
wait_for 30 stable "$log_area" || fail "the log kept changing after the HardDisk run"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$artifacts/window.png"

# The log is white, like any memo: a pixel near the window's lower right corner of the log.
pixel=$(convert "$artifacts/window.png" -format '%[pixel:p{'$((WIDTH - 60))','$((HEIGHT - 40))'}]' info:)
case "$pixel" in white | "srgb(255,255,255)" | "rgb(255,255,255)") ;; *) fail "log background is $pixel" ;; esac

# A long run: the log moves while it goes (two screenshots taken mid-run differ), and the
# window takes the next keys once it is done. The HardDisk button still has the focus.
many=$data/Envir/many
mkdir -p "$many"
total=3000
for i in $(seq "$total"); do printf 'LoadVar Human A B\n' >"$many/f$i.txt"; done
converted() { { grep -rlF HardDisk "$many" 2>/dev/null || true; } | wc -l; }
keys_to "$window" space
moving=0
last=
for _ in $(seq 300); do
  shot "$work/mid.png" "$log_area"
  done_files=$(converted)
  [ "$done_files" -lt "$total" ] || break
  if [ "$done_files" -gt 0 ]; then
    now=$(pixels "$work/mid.png")
    if [ -n "$last" ] && [ "$now" != "$last" ]; then
      moving=$((moving + 1))
      import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$artifacts/running.png"
    fi
    last=$now
  fi
  [ "$moving" -lt 2 ] || break
  sleep 0.2
done
[ "$moving" -ge 2 ] || fail "the log did not move during a long run ($moving changes seen)"
all_converted() { [ "$(converted)" -eq "$total" ]; }
wait_for 120 all_converted || fail "the long run did not convert all $total files"
rm -f "$work/before"
wait_for 30 stable "$log_area" || fail "the log kept changing after the long run"

# Back to the path field, F4 opens the folder browser; Escape closes it again.
keys_to "$window" shift+Tab shift+Tab F4
opened() { [ "$(count_windows)" -ge 2 ]; }
wait_for 30 opened || fail "F4 did not open the folder browser"
browser=$(windows | grep -vx "$window" | head -n 1)
# The browser fills its folder tree after it shows: its picture settles first.
geometry=$(xdotool getwindowgeometry --shell "$browser")
eval "$geometry"
browser_area="${WIDTH}x${HEIGHT}+${X}+${Y}"
rm -f "$work/before"
wait_for 30 stable "$browser_area" || fail "the folder browser did not settle"
import -window root "$artifacts/dialog.png"
keys_to "$browser" Escape
closed() { [ "$(count_windows)" -eq 1 ]; }
wait_for 30 closed || fail "Escape did not close the folder browser"

# Closing the window ends the program.
keys_to "$window" alt+F4
wait_for 30 gone "$app" || fail "the program did not end when its window closed"
wait "$app" || fail "scriptfix.exe exited with status $?"
echo "gui: typed path, both buttons, a long run with its log moving, folder browser and close" \
  "all worked; screenshots in ${artifacts#"$top"/}"
