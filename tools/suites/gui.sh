#!/usr/bin/env bash
# End to end: the real scriptfix.exe under Wine on a virtual display, used as a person would with
# xdotool: type a folder, press each button by keyboard, open and cancel the folder browser,
# close the window. Checks the rewritten files and keeps screenshots in
# build/windows/artifacts/ (window.png, dialog.png; Wine's messages in wine.log) for a person to
# look at.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
build=${SCRIPTFIX_WINDOWS_BUILD:-$top/build/windows}
exe=$build/scriptfix.exe
artifacts=$build/artifacts
wine=/usr/lib/wine/wine64

if [ "${1:-}" != --on-display ]; then
  source tools/common.sh
  install_missing wine64 xvfb xdotool imagemagick fonts-wqy-microhei
  [ -f "$exe" ] || { echo "gui: $exe is missing: build build/windows first" >&2; exit 1; }
  mkdir -p "$artifacts"
  export WINEDEBUG=-all WINEPREFIX=$build/wineprefix-gui
  exec timeout 300 "$top/ui/on_display.sh" bash "$top/tools/suites/gui.sh" --on-display
fi

fail() {
  echo "gui: FAILED: $*" >&2
  import -window root "$artifacts/failure.png" 2>/dev/null || true
  exit 1
}

# Waits up to 30 s for a command to succeed.
wait_for() {
  for _ in $(seq 150); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

same_bytes() { cmp -s "$1" <(printf "$2"); }
windows() { xdotool search --onlyvisible --class scriptfix.exe 2>/dev/null | wc -l; }
at_least() { [ "$(windows)" -ge "$1" ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }

work=$(mktemp -d /tmp/sf-gui-XXXXXX)
trap 'rm -rf "$work"' EXIT
data=$work/data
mkdir -p "$data/Envir/QuestDiary" "$data/Envir/Market_Def"
printf '#CALL [.\\QuestDiary\\npc.txt] @main\nplain line\n' >"$data/Envir/a.txt"
printf 'ADDNAMELIST ..\\QuestDiary\\list.txt\r\n' >"$data/Envir/Market_Def/b.ini"
printf 'nothing here\n' >"$data/Envir/c.txt"

# Code page 936, as on a simplified-Chinese Windows.
LC_ALL=zh_CN.UTF-8 "$wine" "$exe" 2>"$artifacts/wine.log" &
app=$!
wait_for xdotool search --onlyvisible --name '^Form1$' || fail "the window did not open"
window=$(xdotool search --onlyvisible --name '^Form1$' | head -n 1)
sleep 1
# Keys go to the window under the pointer; the path field has the focus.
xdotool mousemove --window "$window" 200 200
path="Z:${data//\//\\}"
xdotool type --delay 15 "$path"

# Tab to the QuestDiary button and press it.
xdotool key Tab space
wait_for same_bytes "$data/Envir/a.txt" '#CALL [..\\QuestDiary\\npc.txt] @main\r\nplain line\r\n' ||
  fail "the QuestDiary button did not rewrite a.txt: $(od -c "$data/Envir/a.txt" | head -n 3)"
same_bytes "$data/Envir/Market_Def/b.ini" 'ADDNAMELIST ..\\QuestDiary\\list.txt\r\n' ||
  fail "the QuestDiary button changed b.ini"

# Tab on to the HardDisk button.
xdotool key Tab space
wait_for same_bytes "$data/Envir/Market_Def/b.ini" 'ADDNAMELIST ..\\QuestDiary\\list.txt HardDisk\r\n' ||
  fail "the HardDisk button did not rewrite b.ini: $(od -c "$data/Envir/Market_Def/b.ini" | head -n 3)"
same_bytes "$data/Envir/c.txt" 'nothing here\n' || fail "c.txt was rewritten"
sleep 1
geometry=$(xdotool getwindowgeometry --shell "$window")
eval "$geometry"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$artifacts/window.png"

# The log is white, like any memo: a pixel near the window's lower right corner of the log.
pixel=$(convert "$artifacts/window.png" -format '%[pixel:p{'$((WIDTH - 60))','$((HEIGHT - 40))'}]' info:)
case "$pixel" in white | "srgb(255,255,255)" | "rgb(255,255,255)") ;; *) fail "log background is $pixel" ;; esac

# Back to the path field, F4 opens the folder browser; Escape closes it again.
xdotool key shift+Tab shift+Tab F4
wait_for at_least 2 || fail "F4 did not open the folder browser"
sleep 1
import -window root "$artifacts/dialog.png"
xdotool key Escape
wait_for test "$(windows)" -eq 1 || fail "Escape did not close the folder browser"

# Closing the window ends the program.
xdotool key alt+F4
wait_for gone "$app" || fail "the program did not end when its window closed"
wait "$app" || fail "scriptfix.exe exited with status $?"
echo "gui: typed path, both buttons, folder browser and close all worked;" \
  "screenshots in ${artifacts#"$top"/}"
