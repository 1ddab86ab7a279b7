#!/usr/bin/env bash
# End to end: undo in the real scriptfix.exe under Wine on a virtual display, used as a person
# would with xdotool. With nothing run yet, 撤销上次运行 in the log's menu says so in a box. A
# typed folder and a click on HardDisk rewrite its files; 撤销上次运行 chosen with a click in the
# log's menu asks in a box, and Enter puts every file back to its original bytes, each logged as
# "path   已恢复". Ctrl+Z with the focus on a button does the same; in the path field it takes back
# the typing instead; with everything undone it says there is nothing to undo. The log is read
# back through its menu's 全选 and 复制 and the clipboard. The undo journal goes to a state folder
# of the suite's own. Keeps build/windows/artifacts/undo-menu.png and undo-confirm.png (the menu
# and the question) and, on failure, undo.png.
set -euo pipefail
suite=undo_window shot=undo.png
source "$(dirname "$0")/../desktop.sh" "$@"

make_work undo

# GBK bytes, LF and CR LF, a Chinese folder name, a file no rule changes.
data=$work/data
mkdir -p "$data/Envir/数据" "$work/state"
printf 'LoadVar Human A B\n#CALL [.\\QuestDiary\\npc.txt]\n' >"$data/Envir/a.txt"
printf '\xB5\xC8\xBC\xB6 SaveVar Human B C\r\nplain\r\n' >"$data/Envir/数据/b.ini"
printf 'nothing here\n' >"$data/c.txt"
cp -a "$data" "$work/original"
same_as_original() { diff -r "$work/original" "$data" >/dev/null; }
rewritten() { grep -q HardDisk "$data/Envir/a.txt" && grep -q HardDisk "$data/Envir/数据/b.ini"; }

# Wine gives every process it starts the prefix's own LOCALAPPDATA, so cmd sets it again for the
# window: its journal goes to $work/state.
LC_ALL=zh_CN.UTF-8 "$wine" cmd /c \
  "set LOCALAPPDATA=$(win "$work/state")&& $(win "$exe")" 2>"$artifacts/undo-wine.log" &
app=$!
window_opened

# Right-clicks the log and clicks an item of its menu: copy, all (select all) or undo; with a
# file name, keeps a picture of the menu there. The menu is 复制, 全选, a separator half an item
# high, the two previews, another separator, 撤销上次运行 and 运行记录…, in a thin frame: the
# middles of copy, select all and undo lie near 3/32, 7/32 and 25/32 of its height.
log_menu() {
  local menu WINDOW X Y WIDTH HEIGHT SCREEN share
  open_log_menu
  eval "$(xdotool getwindowgeometry --shell "$menu")"
  if [ -n "${2:-}" ]; then import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$artifacts/$2"; fi
  case $1 in
    copy) share=3 ;;
    all) share=7 ;;
    undo) share=25 ;;
  esac
  xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT * share / 32)) click 1
  wait_menu_closed "the log's menu stayed open after a click on its $1 item"
}

clipboard_text() { xclip -selection clipboard -o 2>/dev/null; }
# The log as the clipboard gets it through the menu (Wine hands X the text with LF breaks),
# the same as the window holds.
copy_log() {
  printf 'before the copy' | xclip -selection clipboard
  log_menu all
  log_menu copy
  copied() { [ "$(clipboard_text)" != "before the copy" ]; }
  wait_for 30 copied || fail "复制 put nothing on the clipboard"
  [ "$(clipboard_text)" = "$(log_text)" ] ||
    fail "复制 gave [$(clipboard_text)], the log holds [$(log_text)]"
}

# The log from line FIRST (from 0) on: a run's two lines naming a.txt and b.ini under its
# Chinese folder, then a line for each file restored, the last rewritten first.
check_run_and_undo() {
  local first=$1 lines i run names=
  mapfile -t lines < <(log_text)
  [ "${#lines[@]}" -eq $((first + 4)) ] || fail "the log holds ${#lines[@]} lines: $(log_text)"
  for i in 0 1; do
    run=${lines[$((first + i))]}
    case $run in *'   '[12]'处修改') ;; *) fail "not a run's line: [$run]; the log: $(log_text)" ;; esac
    names+="${run%   *};"
    [ "${lines[$((first + 3 - i))]}" = "${run%   *}   已恢复" ] ||
      fail "line $((first + 4 - i)) is [${lines[$((first + 3 - i))]}]; the log: $(log_text)"
  done
  local a b
  a="$(win "$data")\\Envir\\a.txt" b="$(win "$data")\\Envir\\数据\\b.ini"
  [ "$names" = "$a;$b;" ] || [ "$names" = "$b;$a;" ] || fail "the run's lines name [$names]"
}

# 1. Nothing run over the folder yet: the menu's 撤销上次运行 says so, in a box Escape closes.
click_client 300 18
type_to field "$(win "$data")"
wait_field "$(win "$data")"
# Tab leaves the field, which closes any list of suggestions over the buttons.
press field Tab
wait_no_list
log_menu undo undo-menu.png
wait_box
box_text | grep -qF '没有可撤销的运行' || fail "undo with nothing to undo says: $(box_text)"
press button:确定 Escape
wait_idle
same_as_original || fail "undo with nothing to undo changed the files"

# 2. HardDisk, then 撤销上次运行 from the log's menu; Enter answers the question.
runs=$(ended_count)
click_client 603 47
wait_ended "$runs"
rewritten || fail "a click on HardDisk did not rewrite the files"
log_menu undo
wait_box
box_text | grep -qF '撤销上次运行，' || fail "撤销上次运行 asked: $(box_text)"
# It counts what the undo will do: both files go back, none is left.
box_text | grep -qxF '将恢复的文件：2 个' || fail "the question counts: $(box_text)"
! box_text | grep -qF '将保持原样' || fail "the question names files to leave: $(box_text)"
box=$(probe xid box)
box_area=$(eval "$(xdotool getwindowgeometry --shell "$box")"
  printf '%sx%s+%s+%s' "$WIDTH" "$HEIGHT" "$X" "$Y")
import -window root -crop "$box_area" "$artifacts/undo-confirm.png"
runs=$(ended_count)
press button:是 Return
wait_ended "$runs"
same_as_original || fail "the undo left files changed: $(diff -r "$work/original" "$data")"
copy_log
check_run_and_undo 0

# 3. HardDisk again, then Ctrl+Z with the focus on the button the click left it on.
runs=$(ended_count)
click_client 603 47
wait_ended "$runs"
rewritten || fail "the second click on HardDisk did not rewrite the files"
press harddisk ctrl+z
wait_box
runs=$(ended_count)
press button:是 Return
wait_ended "$runs"
same_as_original || fail "Ctrl+Z's undo left files changed: $(diff -r "$work/original" "$data")"

# 4. In the path field Ctrl+Z takes back what was typed over the path: the path is there again,
# and no box came between.
click_client 300 18
press field End shift+Home
xdotool type --delay 15 'Z:\elsewhere'
wait_field 'Z:\elsewhere'
press field ctrl+z
wait_field "$(win "$data")"
wait_no_box
press field Tab
wait_no_list

# 5. Everything undone: Ctrl+Z on a button says there is nothing to undo.
press quest ctrl+z
wait_box
box_text | grep -qF '没有可撤销的运行' || fail "Ctrl+Z with everything undone says: $(box_text)"
press button:确定 Escape
wait_idle
same_as_original || fail "undo with everything undone changed the files"

# The boxes and the field logged nothing: the second run and its undo follow the first.
copy_log
check_run_and_undo 4

press log alt+F4
wait_gone
wait "$app" || fail "scriptfix.exe exited with status $?"
echo "undo_window: nothing to undo, undo from the log's menu and by Ctrl+Z on a button with" \
  "every file back to its bytes and logged, Ctrl+Z in the path field, and the log all worked"
