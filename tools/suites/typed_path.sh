#!/usr/bin/env bash
# End to end with the mouse: the real scriptfix.exe under Wine on a virtual display, used as a
# person would with xdotool. A folder's full path typed into the field, then a click on a
# button's centre, runs that button at once; a typed prefix shows the folders that complete it,
# below the field and clear of both buttons; Escape closes that list, a click on a suggestion
# takes it, and the button then runs on the folder taken. Checks the rewritten files and the
# log, which is copied out through the clipboard. Keeps build/windows/artifacts/suggestions.png
# (the window with a list shown) and, on failure, typed.png.
set -euo pipefail
suite=typed_path shot=typed.png
source "$(dirname "$0")/../desktop.sh" "$@"

make_work typed
# one\tree alone in its folder: its full path completes to nothing. pick\ holds two folders
# whose names begin alike.
mkdir -p "$work/one/tree/sub" "$work/pick/tree" "$work/pick/tree_old"
printf 'LoadVar Human A B\n' >"$work/one/tree/a.txt"
printf 'LoadVar Human C D\n' >"$work/one/tree/sub/b.txt"
printf '#CALL [.\\QuestDiary\\npc.txt] @main\n' >"$work/pick/tree/c.txt"
printf '#CALL [.\\QuestDiary\\old.txt] @main\n' >"$work/pick/tree_old/d.txt"

start_window "$artifacts/typed-wine.log"
window_area="${WIDTH}x${HEIGHT}+${X}+${Y}"

# The list lies below the field, over neither button (both span client y 35 to 60).
check_list_clear_of_buttons() {
  local list WINDOW X Y WIDTH HEIGHT SCREEN
  wait_list
  list=$(probe xid list) || fail "no list showed to be measured"
  eval "$(xdotool getwindowgeometry --shell "$list")"
  [ "$Y" -ge $((cy + 29)) ] || fail "the list starts at client y $((Y - cy)), above the field's bottom"
  [ "$Y" -ge $((cy + 60)) ] || [ $((Y + HEIGHT)) -le $((cy + 35)) ] ||
    fail "the list (client y $((Y - cy)) to $((Y + HEIGHT - cy))) covers the buttons (35 to 60)"
  list_x=$X list_y=$Y list_height=$HEIGHT
}

# 1. The full path of a folder with nothing to complete it, then one click on HardDisk's centre.
type_into_field "$(win "$work/one/tree")"
wait_no_list
runs=$(ended_count)
click_harddisk
wait_ended "$runs"
same_bytes "$work/one/tree/a.txt" 'LoadVar Human A B HardDisk\r\n' ||
  fail "typing the path and clicking HardDisk did not rewrite a.txt"
same_bytes "$work/one/tree/sub/b.txt" 'LoadVar Human C D HardDisk\r\n' ||
  fail "the HardDisk run left sub\\b.txt as it was"
wait_no_list

# 2. A prefix: the list shows; Escape closes it; one more letter shows it again, and a click on
# its second entry (tree_old, after tree) takes that folder; the QuestDiary button runs on it.
type_into_field "$(win "$work/pick/t")"
wait_list
check_list_clear_of_buttons
press field Escape
wait_no_list
press field r
wait_field "$(win "$work/pick/tr")"
wait_list
[ "$(list_items)" = "$(win "$work/pick/tree")"$'\n'"$(win "$work/pick/tree_old")" ] || fail "the list offers: $(list_items)"
check_list_clear_of_buttons
import -window root -crop "$window_area" "$artifacts/suggestions.png"
xdotool mousemove --sync $((list_x + 40)) $((list_y + list_height * 3 / 4)) click 1
wait_no_list
wait_field "$(win "$work/pick/tree_old")"
runs=$(ended_count)
click_quest
wait_ended "$runs"
same_bytes "$work/pick/tree_old/d.txt" '#CALL [..\\QuestDiary\\old.txt] @main\r\n' ||
  fail "the QuestDiary button did not run on the suggestion taken"
same_bytes "$work/pick/tree/c.txt" '#CALL [.\\QuestDiary\\npc.txt] @main\n' ||
  fail "the run took the other folder too"

# 3. The full path of a folder that a longer name completes: the list offers that one, and a
# click on the QuestDiary button still runs on the folder typed, and closes the list.
type_into_field "$(win "$work/pick/tree")"
wait_list
check_list_clear_of_buttons
runs=$(ended_count)
click_quest
wait_ended "$runs"
same_bytes "$work/pick/tree/c.txt" '#CALL [..\\QuestDiary\\npc.txt] @main\r\n' ||
  fail "with the list open, a click on the QuestDiary button ran nothing"
wait_no_list

# The log, copied out: a click on it, select all, copy.
clipboard_text() { xclip -selection clipboard -o 2>/dev/null; }
# One line a changed file, in the order of the runs (Wine hands X the text with LF breaks).
expected=
for file in one/tree/a.txt one/tree/sub/b.txt pick/tree_old/d.txt pick/tree/c.txt; do
  expected+="${expected:+$'\n'}$(win "$work/$file")   1处修改"
done
[ "$(log_text)" = "$expected" ] || fail "the log holds: $(log_text)"
logged() { [ "$(clipboard_text)" = "$expected" ]; }
click_client 400 200
press log ctrl+Home ctrl+shift+End ctrl+c
wait_for 30 logged || fail "the clipboard holds: $(clipboard_text | od -c | head -n 20)"

press log alt+F4
wait_gone
wait "$app" || fail "scriptfix.exe exited with status $?"
echo "typed_path: typed path and a click on each button, a prefix's list with Escape and a" \
  "suggestion taken, and the log all worked"
