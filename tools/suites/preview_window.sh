#!/usr/bin/env bash
# End to end: the preview and 运行记录 in the real scriptfix.exe under Wine on a virtual display,
# used as a person would with xdotool. Over a typed folder (a Chinese folder inside, GBK lines
# with both separators, CR LF and LF), 预览替换QuestDiary路径… from the log's menu lists the files
# the button would change as the log shows them, all ticked; one unticked with Space, 执行 runs
# over the others alone, which the log names. HardDisk then changes one of them again. 运行记录…
# lists both runs, newest first; one file of the later run is undone alone; the older run's undo
# is refused, naming the later run in the way; once that is undone, the older one goes back too,
# every file to its bytes. Last, the preview of a large folder closes with Escape while it is still
# listing it. The log is read back through Ctrl+C and the clipboard. The undo journal goes to a
# state folder of the suite's own. Keeps build/windows/artifacts/preview.png and history.png and,
# on failure, preview-failed.png.
set -euo pipefail
suite=preview_window shot=preview-failed.png
source "$(dirname "$0")/../desktop.sh" "$@"

make_work preview
data=$work/data
mkdir -p "$data/任务" "$work/state"
python3 - "$data" <<'EOF'
import os, sys
data = sys.argv[1]
files = {
    "任务/a.txt": "#CALL [.\\QuestDiary\\新手\\接待.txt] @接待\r\nLoadVar Human 等级 .\\QuestDiary\\变量.txt\r\n",
    "任务/b.txt": "#CALL [./QuestDiary/签到.txt]\r\n",
    "c.ini": "QuestDiary\\列表.txt\nplain\n",
    "d.txt": "nothing here\r\n",
    "e.txt": "SaveVar ..\\QuestDiary\\x.txt\r\n",
}
for name, text in files.items():
    with open(os.path.join(data, name), "wb") as f:
        f.write(text.encode("gbk"))
EOF
cp -a "$data" "$work/original"
# The bytes a file holds now against the text (UTF-8 here, GBK in the file; \r and \n as printf).
holds() { cmp -s "$data/$1" <(printf "$2" | iconv -f UTF-8 -t GBK); }
as_before() { cmp -s "$data/$1" "$work/original/$1"; }
quest_a='#CALL [..\\QuestDiary\\新手\\接待.txt] @接待\r\nLoadVar Human 等级 ..\\QuestDiary\\变量.txt\r\n'
both_a='#CALL [..\\QuestDiary\\新手\\接待.txt] @接待\r\nLoadVar Human 等级 ..\\QuestDiary\\变量.txt HardDisk\r\n'
quest_c='..\\QuestDiary\\列表.txt\r\nplain\r\n'
harddisk_e='SaveVar ..\\QuestDiary\\x.txt HardDisk\r\n'
# The five files, each as a letter of STATES: - its bytes from before, q as the QuestDiary run
# wrote it, b after both runs, h as the HardDisk run wrote it.
check_tree() {
  local names=(任务/a.txt 任务/b.txt c.ini d.txt e.txt) i ok state
  for i in 0 1 2 3 4; do
    state=${1:i:1} ok=0
    case $i$state in
      ?-) as_before "${names[i]}" && ok=1 ;;
      0q) holds "${names[i]}" "$quest_a" && ok=1 ;;
      0b) holds "${names[i]}" "$both_a" && ok=1 ;;
      2q) holds "${names[i]}" "$quest_c" && ok=1 ;;
      4h) holds "${names[i]}" "$harddisk_e" && ok=1 ;;
    esac
    [ "$ok" = 1 ] || fail "${names[i]} is not as it should be ($state): $(od -c "$data/${names[i]}" | head -n 5)"
  done
}

# Wine gives every process it starts the prefix's own LOCALAPPDATA, so cmd sets it again for the
# window: its journal goes to $work/state.
LC_ALL=zh_CN.UTF-8 "$wine" cmd /c \
  "set LOCALAPPDATA=$(win "$work/state")&& $(win "$exe")" 2>"$artifacts/preview-wine.log" &
app=$!
window_opened

# Right-clicks the log and takes the Nth item of its menu with the keyboard: 1 复制, 2 全选,
# 3 预览替换QuestDiary路径…, 4 预览HardDisk…, 5 撤销上次运行, 6 运行记录… (separators are passed).
log_menu() {
  local menu i
  open_log_menu
  for ((i = 0; i < $1; i++)); do xdotool key --delay 40 Down; done
  xdotool key Return
  wait_menu_closed "the log's menu stayed open after its item $1"
}
# What the window NAME (preview, history) shows; waits until a line of it matches the extended
# regular expression given.
shown() { probe window "$1"; }
wait_shown() { probe_wait shows "$1" "$2"; }
# A click on the control ROLE of the window NAME, once that window answers.
click_in() {
  local where
  probe_wait window "$1"
  where=$(probe where "$2") || fail "no $2 to click in the $1"
  xdotool mousemove --sync ${where% *} ${where#* } click 1
}
# Keys to the window NAME's control ROLE: the window given the input focus, then Tab pressed
# until ROLE has it, as a person moves through a dialog.
keys_to() {
  local name=$1 role=$2 xid tabs
  shift 2
  xid=$(probe xid "$name") || fail "the $name has no X window"
  xdotool windowfocus "$xid" 2>/dev/null || true
  wait_for 30 focused "$xid" || fail "the $name did not get the X input focus"
  for ((tabs = 0; tabs < 6; tabs++)); do
    [ "$(probe focus)" = "$role" ] && break
    xdotool key Tab
    probe_wait window "$name"
  done
  probe_wait focus "$role"
  [ $# -eq 0 ] || xdotool key --delay 40 "$@"
}
# A click on row ROW (from 0) of the list ROLE of the window NAME: it is chosen, with the focus.
click_row() {
  local where
  probe_wait window "$1"
  where=$(probe where "$2" "$3") || fail "no row $3 of $2 to click in the $1"
  xdotool mousemove --sync ${where% *} ${where#* } click 1
  probe_wait focus "$2"
}
# The runs and undos ended so far, whatever is over the form.
ended_now() { probe state | cut -d' ' -f2; }
row_of() {  # the row (from 0) of the list ROLE in the window NAME that contains TEXT
  shown "$1" | grep -E "^$2\\*?:" | grep -nF "$3" | head -n 1 | cut -d: -f1 | awk '{print $1 - 1}'
}
snap() {
  local xid WINDOW X Y WIDTH HEIGHT SCREEN
  xid=$(probe xid "$1") || return 0
  eval "$(xdotool getwindowgeometry --shell "$xid")"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$artifacts/$2" 2>/dev/null || true
}
clipboard_text() { xclip -selection clipboard -o 2>/dev/null; }
# The log, copied out as a person does: a click on it, select all, Ctrl+C; the same as it holds.
copied_log() {
  printf 'before the copy' | xclip -selection clipboard
  click_client 400 200
  press log ctrl+Home ctrl+shift+End ctrl+c
  copied() { [ "$(clipboard_text)" != "before the copy" ]; }
  wait_for 30 copied || fail "Ctrl+C put nothing on the clipboard"
  [ "$(clipboard_text)" = "$(log_text)" ] || fail "Ctrl+C gave [$(clipboard_text)], the log holds [$(log_text)]"
  clipboard_text
}
W=$(win "$data")
a="$W\\任务\\a.txt" b="$W\\任务\\b.txt" c="$W\\c.ini" e="$W\\e.txt"

# 1. The folder typed; the preview of 替换QuestDiary路径 from the log's menu.
type_into_field "$W"
press field Tab
log_menu 3
wait_shown preview '^已查看 5 个文件：'
snap preview preview.png
view=$(shown preview)
head -n 1 <<<"$view" | grep -qxF "预览替换QuestDiary路径：$W" || fail "the preview's caption: $view"
grep -qxF '已查看 5 个文件：3 个文件要修改，共 4 处修改。已勾选 3 个文件，4 处修改。' <<<"$view" ||
  fail "the preview counts: $view"
listed=$(grep -E '^files\*?:' <<<"$view" | sed -E 's/^files\*?:\[x\] //' | sort)
expected=$(printf '%s\n' "$a   2处修改" "$b   1处修改" "$c   1处修改" | sort)
[ "$listed" = "$expected" ] || fail "the preview lists [$listed], not [$expected]: $view"
[ "$(grep -cE '^files\*?:\[x\] ' <<<"$view")" -eq 3 ] || fail "not every file is ticked: $view"
grep -qxF 'button:执行' <<<"$view" || fail "执行 is not there to press: $view"
same_as_original() { diff -r "$work/original" "$data" >/dev/null; }
same_as_original || fail "the preview changed files"

# 2. b.txt unticked with Space, then 执行: the others alone are converted and logged.
click_row preview files "$(row_of preview files "$b")"
xdotool key space
wait_shown preview '^已查看 5 个文件：.*已勾选 2 个文件，3 处修改。$'
shown preview | grep -qxF "files*:[ ] $b   1处修改" || fail "b.txt is not the unticked row: $(shown preview)"
runs=$(ended_count)
click_in preview button:执行
probe_wait nowindow preview
wait_ended "$runs"
check_tree q-q--
log=$(copied_log)
[ "$(sort <<<"$log")" = "$(printf '%s\n' "$a   2处修改" "$c   1处修改" | sort)" ] || fail "the run logged: $log"

# 3. HardDisk changes a.txt again, and e.txt.
runs=$(ended_count)
click_harddisk
wait_ended "$runs"
check_tree b-q-h

# 4. 运行记录…: both runs, newest first; the later run's files as the run wrote them.
log_menu 6
wait_shown history '^files'
snap history history.png
view=$(shown history)
head -n 1 <<<"$view" | grep -qxF "运行记录：$W" || fail "the history's caption: $view"
mapfile -t rows < <(grep -E '^runs\*?:' <<<"$view")
[ "${#rows[@]}" -eq 2 ] || fail "the history lists ${#rows[@]} runs: $view"
[[ ${rows[0]} == 'runs*:[-] '*' | HardDisk | 2 | 2 | 未撤销' ]] || fail "the newest run: ${rows[0]}"
[[ ${rows[1]} == 'runs:[-] '*' | 替换QuestDiary路径 | 2 | 2 | 未撤销' ]] || fail "the older run: ${rows[1]}"
grep -qxF "files:[ ] $e | 与运行写入一致" <<<"$view" || fail "the later run's files: $view"

# 5. Only e.txt of the later run, ticked: it alone goes back, and is logged.
click_row history files "$(row_of history files "$e")"
xdotool key space
wait_shown history "^files\\*:\\[x\\] .*\\\\e\\.txt \\| 与运行写入一致$"
runs=$(ended_now)
click_in history button:撤销选中的文件
probe_wait done "$runs"
wait_shown history '^runs\*:.* \| HardDisk \| 2 \| 1 \| 部分撤销$'
check_tree b-q--
shown history | grep -qxF "files:[ ] $e | 已恢复原样" || fail "e.txt after its undo: $(shown history)"

# 6. The older run: refused, naming the later run that changed a.txt again; nothing written.
click_row history runs 1
wait_shown history '^runs\*:.* \| 替换QuestDiary路径 \|'
click_in history button:撤销这次运行
wait_box
box_text | grep -qF 'Cannot undo run ' || fail "the older run's undo said: $(box_text)"
box_text | grep -qF ' yet: the harddisk run ' || fail "the box names no later run: $(box_text)"
box_text | grep -qF "$a" || fail "the box names no file: $(box_text)"
press button:确定 Return
wait_no_box
check_tree b-q--

# 7. The later run undone whole, then the older: every file has its bytes from before.
click_row history runs 0
wait_shown history '^runs\*:.* \| HardDisk \|'
runs=$(ended_now)
click_in history button:撤销这次运行
probe_wait done "$runs"
wait_shown history '^runs\*:.* \| HardDisk \| 2 \| 0 \| 已撤销$'
check_tree q-q--
click_row history runs 1
wait_shown history '^runs\*:.* \| 替换QuestDiary路径 \|'
runs=$(ended_now)
click_in history button:撤销这次运行
probe_wait done "$runs"
wait_shown history '^runs\*:.* \| 替换QuestDiary路径 \| 2 \| 0 \| 已撤销$'
same_as_original || fail "after both undos: $(diff -r "$work/original" "$data")"
click_in history button:关闭
probe_wait nowindow history
wait_idle
log=$(copied_log)
mapfile -t lines <<<"$log"
[ "${#lines[@]}" -eq 8 ] || fail "the log holds ${#lines[@]} lines: $log"
[ "${lines[4]}" = "$e   已恢复" ] || fail "line 5 is [${lines[4]}]: $log"
[ "${lines[5]}" = "$a   已恢复" ] || fail "line 6 is [${lines[5]}]: $log"
[ "$(printf '%s\n' "${lines[6]}" "${lines[7]}" | sort)" = "$(printf '%s\n' "$a   已恢复" "$c   已恢复" | sort)" ] ||
  fail "lines 7 and 8: $log"

# 8. A large folder: the preview answers while it is listed, counting the files found, and
# Escape closes it then: until it is gone it shows the listing, never the files being read.
big=$work/big
python3 - "$big" <<'EOF'
import os, sys
for d in range(100):
    os.makedirs(os.path.join(sys.argv[1], "d%d" % d))
for i in range(100000):
    open(os.path.join(sys.argv[1], "d%d" % (i % 100), "f%d.dat" % i), "w").close()
EOF
type_into_field "$(win "$big")"
press field Tab
log_menu 3
# The preview has the input focus as it opens: Escape goes to it the moment it shows a count.
wait_shown preview '^正在列出文件，已查看 [1-9]'
xdotool key Escape
# (A window on its way out may answer with no text at all.)
listing=
while state=$(probe window preview 2>/dev/null); do
  label=$(sed -n 2p <<<"$state")
  [ -z "$label" ] || [[ $label == 正在列出文件，已查看* ]] ||
    fail "the preview went on past the listing after Escape: $state"
  listing=${label:-$listing}
done
probe_wait nowindow preview
wait_idle
[ -z "$listing" ] || echo "$suite: the preview closed from [$listing]" >&2

press log alt+F4
wait_gone
wait "$app" || fail "scriptfix.exe exited with status $?"
echo "preview_window: the preview listed and ran the ticked files, 运行记录 undid one file, named" \
  "the later run in the way and undid both runs, and the preview of a large folder closed while listing"
