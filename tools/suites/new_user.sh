#!/usr/bin/env bash
# End to end, as a person new to the window meets it: the real scriptfix.exe under Wine on a
# virtual display, driven with xdotool, its paths Chinese, pasted through the clipboard, on a
# drive letter mapped to a folder of the suite's own, its files GBK with CR LF and both
# separators. A path in double quotes or with spaces around it runs both buttons, the undo and
# F4 on the folder it names; one that names none runs nothing. F4 on a path with forward slashes
# opens the browser at that folder. A double-click on HardDisk (120, 300 and 450 ms between the
# clicks) runs once; a second press after the double-click time runs again. A read-only file
# stops the run (the suite may run as root, whom Wine's own check would let through) with an
# error box that ends in one stop, the system's own 。; the undo's box names a file it could not
# write once, with the system's reason. The suggestion list of a field at the screen's bottom
# opens above the field. The Chinese guide names the undo the window has. Every wait is for the
# window's own state (tools/desktop.sh). Keeps build/windows/artifacts/list-above.png (the list
# over a window at the screen's bottom) and, on failure, new_user.png.
set -euo pipefail
suite=new_user shot=new_user.png
source "$(dirname "$0")/../desktop.sh" "$@"

work=$(mktemp -d /tmp/sf-newuser-XXXXXX)
drive_link=
cleanup() {
  chmod -R u+w "$work" 2>/dev/null || true
  [ -z "$drive_link" ] || rm -f "$drive_link"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM

# A drive letter of the prefix that is free, mapped to the suite's own folder.
mkdir -p "$work/drive" "$work/state"
for letter in d e f g h i j k l m n o p q r s t u v w x y; do
  if [ ! -e "$WINEPREFIX/dosdevices/$letter:" ] && [ ! -L "$WINEPREFIX/dosdevices/$letter:" ]; then
    drive_link=$WINEPREFIX/dosdevices/$letter:
    ln -s "$work/drive" "$drive_link"
    break
  fi
done
[ -n "$drive_link" ] || fail "no drive letter is free in $WINEPREFIX"
D=${letter^^}:
# The shell lists the drives the prefix's server found when it started: the server that set up
# the display is let end first.
/usr/lib/wine/wineserver -w
# A Wine path under the drive for a path under $work/drive.
on_drive() { local p=${1//\//\\}; printf '%s%s' "$D" "$p"; }
# Writes GBK bytes from the UTF-8 text given, to a file under the drive.
gbk() { mkdir -p "$(dirname "$work/drive/$1")"; printf "$2" | iconv -f UTF-8 -t GBK >"$work/drive/$1"; }
holds() { cmp -s "$work/drive/$1" <(printf "$2" | iconv -f UTF-8 -t GBK); }

gbk 小服/Envir/a.txt 'LoadVar Human A B\r\n#CALL [.\\QuestDiary\\新手\\接待.txt] @接待\r\n'
gbk 小服/Envir/Market_Def/商人.txt 'ADDNAMELIST ..\\QuestDiary/签到/名单.txt\n'
gbk 小服/Envir/Npc_def/npc.txt '没有要改的\r\n'
gbk 小服/单个/one.txt 'LoadVar A B\r\n'
gbk 小服/只读/ro.txt 'SaveVar A B\r\n'
gbk 小服/撤销/x.txt 'LoadVar X\r\n'
gbk 小服/撤销/y.txt 'LoadVar Y\r\n'
envir=$(on_drive /小服/Envir)

# Wine gives every process it starts the prefix's own LOCALAPPDATA, so cmd sets it again for the
# window: its journal goes to $work/state. Two clicks count as a double-click within 500 ms.
"$wine" reg add 'HKCU\Control Panel\Mouse' /v DoubleClickSpeed /d 500 /f >/dev/null 2>&1 ||
  fail "could not set the double-click time"
win_state=Z:${work//\//\\}\\state
LC_ALL=zh_CN.UTF-8 "$wine" cmd /c "set LOCALAPPDATA=$win_state&& Z:${exe//\//\\}" \
  2>"$artifacts/new_user-wine.log" &
app=$!
window_opened

# A click at client point X Y once the window is idle. No --sync: xdotool then waits some 15 s
# when the pointer is already at the point, as it is for a second click on the same button.
click_at() {
  wait_idle
  xdotool mousemove $((cx + $1)) $((cy + $2)) click "${3:-1}"
}
# The layout's clicks of tools/desktop.sh, made with click_at.
click_field() { click_at 300 18; }
click_quest() { click_at 200 47; }
click_harddisk() { click_at 603 47; }
# Puts text in the field as a person pastes it: through the clipboard, over what it holds.
paste_into_field() {
  printf '%s' "$1" | xclip -selection clipboard
  click_field
  press field End shift+Home ctrl+v
  wait_field "$1"
}
log_lines() { log_text | grep -c . || true; }
# Presses the button ROLE (quest, harddisk) with a click on it and waits for its run to end.
run_by_click() {
  local runs
  runs=$(ended_count)
  "click_$1"
  wait_ended "$runs"
}

# 1. Quotes and spaces around a pasted folder: both buttons, then nothing for a folder that is
# not there, the undo, and F4.
paste_into_field "\"$envir\""
wait_no_list
run_by_click harddisk
holds 小服/Envir/a.txt 'LoadVar Human A B HardDisk\r\n#CALL [.\\QuestDiary\\新手\\接待.txt] @接待\r\n' ||
  fail "HardDisk on the quoted path did not rewrite a.txt"
holds 小服/Envir/Market_Def/商人.txt 'ADDNAMELIST ..\\QuestDiary/签到/名单.txt HardDisk\r\n' ||
  fail "HardDisk on the quoted path did not rewrite 商人.txt"
[ "$(log_text)" = "$envir\\a.txt   1处修改"$'\n'"$envir\\Market_Def\\商人.txt   1处修改" ] ||
  [ "$(log_text)" = "$envir\\Market_Def\\商人.txt   1处修改"$'\n'"$envir\\a.txt   1处修改" ] ||
  fail "the log after HardDisk on the quoted path: $(log_text)"

paste_into_field " $envir "
wait_no_list
run_by_click quest
holds 小服/Envir/a.txt 'LoadVar Human A B HardDisk\r\n#CALL [..\\QuestDiary\\新手\\接待.txt] @接待\r\n' ||
  fail "替换QuestDiary路径 on the path with spaces around it did not rewrite a.txt"
[ "$(log_text | tail -n 1)" = "$envir\\a.txt   1处修改" ] || fail "the log: $(log_text)"

lines=$(log_lines)
paste_into_field "\"$(on_drive /小服/没有)\""
run_by_click harddisk
[ "$(log_lines)" -eq "$lines" ] || fail "a quoted path of no folder ran: $(log_text)"
holds 小服/Envir/a.txt 'LoadVar Human A B HardDisk\r\n#CALL [..\\QuestDiary\\新手\\接待.txt] @接待\r\n' ||
  fail "a quoted path of no folder changed a.txt"

# Ctrl+Z on a button with the quoted folder: the question names the folder, no quote; Yes
# takes back the last run over it (the QuestDiary one).
paste_into_field "\"$envir\""
wait_no_list
press field Tab Tab
press harddisk ctrl+z
wait_box
# The folder as the journal keeps it, which may be resolved further.
box_text | grep -q '^文件夹：[^"]*\\小服\\Envir$' || fail "the undo's question: $(box_text)"
box_text | grep -qF '替换QuestDiary路径' || fail "the undo's question names another run: $(box_text)"
press button:是 Return
wait_no_box
wait_idle
holds 小服/Envir/a.txt 'LoadVar Human A B HardDisk\r\n#CALL [.\\QuestDiary\\新手\\接待.txt] @接待\r\n' ||
  fail "the undo over the quoted folder did not restore a.txt"
case $(log_text | tail -n 1) in
  *'\小服\Envir\a.txt   已恢复') ;;
  *) fail "the log after the undo: $(log_text)" ;;
esac

# F4 with the quoted folder opens the browser at it.
selected() { [ "$(probe browser | tail -n 1)" = "$1" ]; }
click_field
press field F4
wait_browser
wait_for 30 selected Envir || fail "F4 on the quoted folder opened the browser at [$(probe browser | tail -n 1)]"
press tree Escape
wait_no_browser
wait_field "\"$envir\""

# 2. F4 on a folder written with forward slashes.
paste_into_field "${D}/小服/Envir/Npc_def"
wait_no_list
press field F4
wait_browser
wait_for 30 selected Npc_def ||
  fail "F4 on ${D}/小服/Envir/Npc_def opened the browser at [$(probe browser | tail -n 1)]"
press tree Escape
wait_no_browser
wait_idle

# 3. A double-click on HardDisk over a folder of one file: one run, at each pace. Tab, sent once
# both clicks are out, reaches the log only when no second run holds the window.
one=$(on_drive /小服/单个)
paste_into_field "$one"
wait_no_list
marks=
for gap in 120 300 450; do
  runs=$(ended_count)
  lines=$(log_lines)
  wait_idle
  xdotool mousemove $((cx + 603)) $((cy + 47)) click --repeat 2 --delay "$gap" 1
  wait_ended "$runs"
  press harddisk Tab
  wait_focus log
  marks+=" HardDisk"
  [ "$(ended_count)" -eq $((runs + 1)) ] || fail "a double-click $gap ms apart ran $(($(ended_count) - runs)) times"
  holds 小服/单个/one.txt "LoadVar A B$marks\r\n" ||
    fail "after a double-click $gap ms apart one.txt holds: $(iconv -f GBK -t UTF-8 "$work/drive/小服/单个/one.txt")"
  [ "$(log_lines)" -eq $((lines + 1)) ] || fail "a double-click $gap ms apart logged: $(log_text)"
done
# A second press, the first run over and more than the double-click time after the first one
# (a person's pace), runs again.
runs=$(ended_count)
first=$(date +%s%N)
click_harddisk
wait_ended "$runs"
while [ $(($(date +%s%N) - first)) -lt 700000000 ]; do sleep 0.05; done
click_harddisk
wait_ended $((runs + 1))
marks+=" HardDisk HardDisk"
holds 小服/单个/one.txt "LoadVar A B$marks\r\n" || fail "two presses did not run twice"

# 4. A read-only file: the run stops at it, as root too, with a box whose text ends in one stop,
# the system's own.
chmod a-w "$work/drive/小服/只读/ro.txt"
paste_into_field "$(on_drive /小服/只读)"
wait_no_list
click_harddisk
wait_box
box=$(box_text)
message=$(printf '%s\n' "$box" | sed -n 2p)
case $message in
  "Cannot create file \"$(on_drive /小服/只读/ro.txt)\". "?*) ;;
  *) fail "the read-only file's box: $box" ;;
esac
case $message in
  *'。.' | *'..') fail "the box ends in two stops: $message" ;;
  *'。') ;;
  *) fail "the box does not end in the system's full stop: $message" ;;
esac
press button:确定 Return
wait_no_box
wait_idle
holds 小服/只读/ro.txt 'SaveVar A B\r\n' || fail "the read-only file was rewritten"

# 5. The undo's box for a file it cannot write: the file named once, with the system's words.
undo_folder=$(on_drive /小服/撤销)
paste_into_field "$undo_folder"
wait_no_list
run_by_click harddisk
chmod a-w "$work/drive/小服/撤销/y.txt"
press harddisk ctrl+z
wait_box
box_text | grep -qF '撤销上次运行，' || fail "Ctrl+Z asked: $(box_text)"
press button:是 Return
left_shown() { box_text | grep -qF '以下文件保持原样'; }
wait_for 60 left_shown || fail "no box named the file left: $(box_text 2>&1)"
box=$(box_text)
line=$(printf '%s\n' "$box" | grep -F 'y.txt') || fail "the box does not name y.txt: $box"
[ "$(printf '%s\n' "$box" | grep -oF 'y.txt' | wc -l)" -eq 1 ] || fail "the box names y.txt more than once: $box"
case $line in
  *'\小服\撤销\y.txt   无法写入：'?*'。') ;;
  *) fail "the file left is named as: [$line]" ;;
esac
case $line in *Cannot* | *'。.') fail "the file left is named as: [$line]" ;; esac
press button:确定 Return
wait_no_box
wait_idle
holds 小服/撤销/x.txt 'LoadVar X\r\n' || fail "the undo did not restore x.txt"
holds 小服/撤销/y.txt 'LoadVar Y HardDisk\r\n' || fail "the undo changed the read-only y.txt"
chmod u+w "$work/drive/小服/撤销/y.txt"

# 6. The window dragged by its caption to the screen's bottom, the field's bottom 2 px above
# it: the suggestions open above the field, all of them on the screen, over no button.
eval "$(xdotool getdisplaygeometry --shell)"
screen_height=$HEIGHT
eval "$(xdotool getwindowgeometry --shell "$window")"
target_cy=$((screen_height - 29 - 2))
grab_y=$(((Y + cy) / 2))
wait_idle
xdotool mousemove --sync $((X + 300)) "$grab_y" mousedown 1
xdotool mousemove --sync $((X + 300)) $((grab_y + (target_cy - cy) / 2))
xdotool mousemove --sync $((X + 300)) $((grab_y + target_cy - cy)) mouseup 1
# Within a few pixels of where it was dragged: the move follows the pointer.
moved() { local at; at=$(probe client) && [ "${at#* }" -ge $((target_cy - 4)) ]; }
wait_for 30 moved || fail "the window did not move to the screen's bottom: client at $(probe client)"
client=$(probe client)
cx=${client% *} cy=${client#* }
paste_into_field "$(on_drive /小服/)"
wait_list
[ "$(list_items | wc -l)" -eq 4 ] || fail "the list offers: $(list_items)"
list=$(probe xid list) || fail "no list showed to be measured"
eval "$(xdotool getwindowgeometry --shell "$list")"
import -window root "$artifacts/list-above.png"
[ $((Y + HEIGHT)) -le $((cy + 8)) ] ||
  fail "the list (screen y $Y to $((Y + HEIGHT))) does not end above the field (from $((cy + 8)))"
[ "$Y" -ge 0 ] || fail "the list begins above the screen, at y $Y"
[ "$HEIGHT" -ge 4 ] || fail "the list is $HEIGHT px high"
press field Escape
wait_no_list

# 7. The guide that ships in the ZIP describes the undo the window has, not its absence.
guide=$top/doc/使用说明.txt
for named in 撤销上次运行 Ctrl+Z 复制为路径; do
  grep -qF "$named" "$guide" || fail "使用说明.txt does not name $named"
done
! grep -qF 没有撤销功能 "$guide" || fail "使用说明.txt still says there is no undo"

press field alt+F4
wait_gone
wait "$app" || fail "scriptfix.exe exited with status $?"
echo "new_user: quoted and spaced paths on both buttons, the undo and F4, F4 on a slashed path," \
  "a double-click one run, a read-only file and the undo's box in the system's words, and the" \
  "list above a field at the screen's bottom all worked"
