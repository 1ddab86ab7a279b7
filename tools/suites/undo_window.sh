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
cd "$(dirname "$0")/../.."
top=$PWD
suite=undo_window shot=undo.png
source "$top/tools/desktop.sh" "$@"

work=$(mktemp -d /tmp/sf-undo-XXXXXX)
trap 'rm -rf "$work"' EXIT
win() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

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
wait_for 60 xdotool search --onlyvisible --name '^Form1$' || fail "the window did not open"
window=$(xdotool search --onlyvisible --name '^Form1$' | head -n 1)
eval "$(xdotool getwindowgeometry --shell "$window")"
# The client area (804 x 417 at 96 DPI) inside the frame Wine draws: sides and bottom alike.
border=$(((WIDTH - 804) / 2))
cx=$((X + border))
cy=$((Y + HEIGHT - 417 - border))
at() { xdotool mousemove --sync $((cx + $1)) $((cy + $2)) click "${3:-1}"; }

# Windows of the program besides the form: a menu, a box, the field's suggestions.
others() { xdotool search --onlyvisible --class scriptfix.exe 2>/dev/null | grep -vx "$window" || true; }
none_other() { [ -z "$(others)" ]; }
one_other() { [ "$(others | wc -l)" -eq 1 ]; }
box_shown() { xdotool search --onlyvisible --name '^scriptfix$' >/dev/null 2>&1; }
box_gone() { ! box_shown; }

# Right-clicks the log and clicks an item of its menu: copy, all (select all) or undo; with a
# file name, keeps a picture of the menu there. The menu is 复制, 全选, a separator half an item
# high and 撤销上次运行, in a thin frame: the items' middles lie near 5/32, 14/32 and 27/32 of
# its height.
log_menu() {
  wait_for 30 none_other || fail "a window of the program was still open before the log's menu"
  at 400 200 3
  wait_for 30 one_other || fail "a right click on the log showed no menu"
  local menu WINDOW X Y WIDTH HEIGHT SCREEN share
  menu=$(others)
  eval "$(xdotool getwindowgeometry --shell "$menu")"
  if [ -n "${2:-}" ]; then import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$artifacts/$2"; fi
  case $1 in
    copy) share=5 ;;
    all) share=14 ;;
    undo) share=27 ;;
  esac
  xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT * share / 32)) click 1
  menu_closed() { ! others | grep -qx "$menu"; }
  wait_for 30 menu_closed || fail "the log's menu stayed open after a click on its $1 item"
}

log_text() { xclip -selection clipboard -o 2>/dev/null; }
# The log as the clipboard gets it through the menu (Wine hands X the text with LF breaks).
copy_log() {
  printf 'before the copy' | xclip -selection clipboard
  log_menu all
  log_menu copy
  copied() { [ "$(log_text)" != "before the copy" ]; }
  wait_for 30 copied || fail "复制 put nothing on the clipboard"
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
at 300 18
wait_for 30 focused "$window" || fail "a click on the field did not give the window the focus"
xdotool type --delay 15 "$(win "$data")"
# Tab leaves the field, which closes any list of suggestions over the buttons.
xdotool key Tab
wait_for 30 none_other || fail "the field's suggestions stayed open after Tab"
log_menu undo undo-menu.png
wait_for 30 box_shown || fail "undo with nothing to undo showed no box"
xdotool key Escape
wait_for 30 box_gone || fail "Escape did not close the nothing-to-undo box"
same_as_original || fail "undo with nothing to undo changed the files"

# 2. HardDisk, then 撤销上次运行 from the log's menu; Enter answers the question.
at 603 47
wait_for 30 rewritten || fail "a click on HardDisk did not rewrite the files"
log_menu undo
wait_for 30 box_shown || fail "撤销上次运行 showed no question"
box=$(xdotool search --onlyvisible --name '^scriptfix$' | head -n 1)
box_area=$(eval "$(xdotool getwindowgeometry --shell "$box")"
  printf '%sx%s+%s+%s' "$WIDTH" "$HEIGHT" "$X" "$Y")
import -window root -crop "$box_area" "$artifacts/undo-confirm.png"
xdotool key Return
wait_for 30 same_as_original || fail "the undo left files changed: $(diff -r "$work/original" "$data")"
wait_for 30 box_gone || fail "a box showed after the undo: a file was left"
copy_log
check_run_and_undo 0

# 3. HardDisk again, then Ctrl+Z with the focus on the button the click left it on.
at 603 47
wait_for 30 rewritten || fail "the second click on HardDisk did not rewrite the files"
xdotool key ctrl+z
wait_for 30 box_shown || fail "Ctrl+Z on the HardDisk button showed no question"
xdotool key Return
wait_for 30 same_as_original || fail "Ctrl+Z's undo left files changed: $(diff -r "$work/original" "$data")"
wait_for 30 box_gone || fail "a box showed after Ctrl+Z's undo"

# 4. In the path field Ctrl+Z takes back what was typed over the path: the path is there again
# when the field is copied, and no box came between.
at 300 18
xdotool key --delay 40 End shift+Home
xdotool type --delay 15 'Z:\elsewhere'
xdotool key --delay 40 ctrl+z End shift+Home ctrl+c
field_is_path() { [ "$(log_text)" = "$(win "$data")" ]; }
wait_for 30 field_is_path || fail "Ctrl+Z in the field did not bring the path back: [$(log_text)]"
box_gone || fail "Ctrl+Z in the path field showed a box"
xdotool key Tab
wait_for 30 none_other || fail "the field's suggestions stayed open after Tab"

# 5. Everything undone: Ctrl+Z on a button says there is nothing to undo.
xdotool key ctrl+z
wait_for 30 box_shown || fail "Ctrl+Z with everything undone showed no box"
xdotool key Escape
wait_for 30 box_gone || fail "Escape did not close the nothing-to-undo box"
same_as_original || fail "undo with everything undone changed the files"

# The boxes and the field logged nothing: the second run and its undo follow the first.
copy_log
check_run_and_undo 4

xdotool key alt+F4
wait_for 30 eval '! kill -0 "$app"' || fail "the program did not end when its window closed"
wait "$app" || fail "scriptfix.exe exited with status $?"
echo "undo_window: nothing to undo, undo from the log's menu and by Ctrl+Z on a button with" \
  "every file back to its bytes and logged, Ctrl+Z in the path field, and the log all worked"
