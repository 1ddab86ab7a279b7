#!/usr/bin/env bash
# End to end: a run that fails in the real scriptfix.exe under Wine on a virtual display, used as
# a person would with xdotool. A folder on a full disk (a 64 KB tmpfs, so as root; otherwise the
# suite says it is skipped) typed and HardDisk clicked: the box "Stream write error." shows and
# answers at once, Enter closes it; a second click fails the same way and a click on its 确定
# closes it. The next folder typed and a click on HardDisk then run, and the log names its file.
# The display has no window manager, as a person's xvfb-run: Wine is set up as the run command
# sets it there (tools/common.sh, wine_frames_for_display), and never waits for a window manager
# while the program runs (Wine says so when it does).
# Every file on the full disk holds its original bytes or its whole rewrite, and the run left no
# temporary file there. Keeps build/windows/artifacts/error-box.png (the box) and, on failure,
# error.png.
set -euo pipefail
suite=error_box shot=error.png
if [ "$(id -u)" -ne 0 ]; then
  echo "error_box: SKIPPED: not root, so no full disk (a tmpfs) can be mounted" >&2
  exit 0
fi
source "$(dirname "$0")/../desktop.sh" "$@"
source "$top/tools/common.sh"

work=$(mktemp -d /tmp/sf-box-XXXXXX)
full=$work/full
mkdir -p "$full"
mount -t tmpfs -o size=64k,mode=0755 tmpfs "$full"
trap 'umount "$full" 2>/dev/null || umount -l "$full"; rm -rf "$work"' EXIT

# Scripts in GBK with CR LF under a Chinese folder, each of whose lines HardDisk marks, and a
# filler that takes the rest of the disk: no rewrite fits.
mkdir -p "$full/Envir/数据" "$full/Envir/QuestDiary"
for i in $(seq 6); do
  for _ in $(seq 100); do printf '\xB5\xC8\xBC\xB6 LoadVar Human A%d B\r\n' "$i"; done \
    >"$full/Envir/数据/脚本$i.txt"
done
printf 'SaveVar Human C D\r\n' >"$full/Envir/QuestDiary/a.txt"
head -c 1M /dev/zero >"$full/filler.dat" 2>/dev/null || true
cp -a "$full" "$work/original"
# The files on the full disk: the same names as before, each its original bytes or marked.
check_full_disk() {
  local names file
  names=$(cd "$full" && find . -type f | sort)
  [ "$names" = "$(cd "$work/original" && find . -type f | sort)" ] ||
    fail "the files on the full disk are now: $names"
  while IFS= read -r file; do
    [ "$file" != ./filler.dat ] || continue
    cmp -s "$full/$file" "$work/original/$file" ||
      cmp -s "$full/$file" <(sed 's/\r$/ HardDisk\r/' "$work/original/$file") ||
      fail "$file is neither its original nor its rewrite"
  done <<<"$names"
}

# A folder with room, for the run after the errors.
mkdir -p "$work/room/Envir"
printf 'LoadVar Human A B\r\n' >"$work/room/Envir/b.txt"

# Not the test display's frames drawn by Wine for every program (ui/on_display.sh): the run
# command's own setting for a display without a window manager.
"$wine" reg delete 'HKCU\Software\Wine\X11 Driver' /v Managed /f >/dev/null 2>&1 || true
wine_frames_for_display || fail "could not set how Wine draws the window frames"
wine_log=$artifacts/error-wine.log
WINEDEBUG=-all,fixme+event LC_ALL=zh_CN.UTF-8 "$wine" "$exe" 2>"$wine_log" &
app=$!
window_opened
# Wine's word that a window waited for a window manager, the form frozen meanwhile.
no_wait_for_window_manager() {
  ! grep -qF wait_for_withdrawn_state "$wine_log" ||
    fail "Wine waited for a window manager: $(grep -F wait_for_withdrawn_state "$wine_log" | head -n 3)"
}

# The box of a failed run, once the run has ended: its caption, the error and one button.
check_box() {
  local text state
  wait_box
  state=$(probe state)
  [ "$state" = "modal $((runs + 1))" ] || fail "the run had not ended under its box: $state"
  text=$(box_text)
  [ "$text" = $'scriptfix\nStream write error.\nbutton:确定' ] || fail "the box says: [$text]"
}

# 1. The folder typed, HardDisk clicked: the box, which Enter closes.
type_into_field "$(win "$full")"
runs=$(ended_count)
click_harddisk
check_box
box=$(probe xid box)
eval "$(xdotool getwindowgeometry --shell "$box")"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$artifacts/error-box.png"
press button:确定 Return
wait_no_box
wait_idle
no_wait_for_window_manager
check_full_disk

# 2. Again, and a click on 确定.
runs=$(ended_count)
click_harddisk
check_box
click_on button:确定
wait_no_box
wait_idle
no_wait_for_window_manager
check_full_disk

# 3. The next folder typed and a click on HardDisk run.
type_into_field "$(win "$work/room")"
runs=$(ended_count)
click_harddisk
wait_ended "$runs"
same_bytes "$work/room/Envir/b.txt" 'LoadVar Human A B HardDisk\r\n' ||
  fail "the run after the errors did not rewrite b.txt"
log_text | tail -n 1 | grep -qxF "$(win "$work/room")\\Envir\\b.txt   1处修改" ||
  fail "the log ends: $(log_text | tail -n 3)"
wait_no_box

press harddisk alt+F4
wait_gone
wait "$app" || fail "scriptfix.exe exited with status $?"
no_wait_for_window_manager
echo "error_box: a run on a full disk showed its box, which Enter and a click on 确定 closed," \
  "and the next folder typed ran"
