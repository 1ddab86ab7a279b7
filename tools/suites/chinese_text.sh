#!/usr/bin/env bash
# The window's Chinese as a person sees it, in a Wine prefix set up as the run command sets its
# own (ui/on_display.sh: wine_chinese_fonts): the real scriptfix.exe, a Chinese path pasted into
# the field and run, then the screen read back. The path in the field, the log's line, the
# buttons and the system menu (关闭 and the rest) show their characters, not the boxes a font
# without them draws. Keeps build/windows/artifacts/chinese-window.png and chinese-menu.png.
set -euo pipefail
suite=chinese_text shot=chinese_text.png
source "$(dirname "$0")/../desktop.sh" "$@"

make_work chinese
mkdir -p "$work/数据/新手"
printf '#CALL [.\\QuestDiary\\中文.txt] @中文\r\n' >"$work/数据/新手/中文.txt"
start_window "$artifacts/chinese-wine.log"

# Lines of text in an image: each run of rows with dark pixels, cut into what lies between
# blank columns; cells that begin left of LEFT are passed over. A cell whose four sides are each
# at least 4/5 dark is a missing glyph's box. Prints the boxes found and the cells seen; fails on
# a box or on fewer cells than LEAST.
no_boxes() {
  local image=$1 least=$2 left=${3:-0}
  convert "$image" -depth 8 gray:- | python3 -c '
import sys
w, h, least, left = (int(a) for a in sys.argv[1:5])
data = sys.stdin.buffer.read()
dark = [[data[y * w + x] < 180 for x in range(w)] for y in range(h)]
lines, start = [], None
for y in range(h + 1):
    if y < h and any(dark[y]):
        start = y if start is None else start
    elif start is not None:
        lines.append((start, y))
        start = None
cells = boxes = 0
for top, bottom in lines:
    x = 0
    while x < w:
        if not any(dark[y][x] for y in range(top, bottom)):
            x += 1
            continue
        first = x
        while x < w and any(dark[y][x] for y in range(top, bottom)):
            x += 1
        ys = [y for y in range(top, bottom) if any(dark[y][first:x])]
        t, b, cw = ys[0], ys[-1], x - first
        ch = b - t + 1
        if first < left:
            continue
        cells += 1
        if ch >= 4 and cw >= 3:
            sides = (sum(dark[t][first:x]) / cw, sum(dark[b][first:x]) / cw,
                     sum(dark[y][first] for y in range(t, b + 1)) / ch,
                     sum(dark[y][x - 1] for y in range(t, b + 1)) / ch)
            if min(sides) >= 0.8:
                boxes += 1
                print("a box at %d,%d, %dx%d" % (first, t, cw, ch))
print("%d cells, %d boxes" % (cells, boxes))
sys.exit(0 if boxes == 0 and cells >= least else 1)
' "$(identify -format %w "$image")" "$(identify -format %h "$image")" "$least" "$left"
}

# The folder pasted, as a person pastes a path copied elsewhere, and run.
folder=$(win "$work/数据")
printf '%s' "$folder" | xclip -selection clipboard
click_field
press field ctrl+v
wait_field "$folder"
runs=$(ended_count)
click_quest
wait_ended "$runs"
[ "$(log_text)" = "$folder\\新手\\中文.txt   1处修改" ] || fail "the log holds: $(log_text)"
# The focus, with its dotted frame, on HardDisk.
press quest Tab
wait_focus harddisk
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$artifacts/chinese-window.png"

# The field's text, the buttons' and the log's first line, each inside its frame (client pixels
# at 96 DPI: the layout of ui/Unit2.cpp).
area() { import -window root -crop "$3x$4+$((cx + $1))+$((cy + $2))" "$work/$5.png"; }
area 11 10 700 17 field
area 10 37 380 21 quest
area 11 68 700 16 log
for part in field:20 quest:10 log:25; do
  report=$(no_boxes "$work/${part%:*}.png" "${part#*:}") || fail "the ${part%:*} shows boxes: $report"
done

# The system menu, from the keyboard, its items' text right of their icons.
press harddisk alt+space
wait_menu "alt+space showed no system menu"
eval "$(xdotool getwindowgeometry --shell "$menu")"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" "$artifacts/chinese-menu.png"
# Below the first item, which is highlighted, inside the frame; the icons of the items (one a
# window's outline) lie left of an eighth of the width, their text right of it.
convert "$artifacts/chinese-menu.png" +repage -crop "$((WIDTH - 4))x$((HEIGHT * 5 / 6 - 2))+2+$((HEIGHT / 6))" \
  +repage "$work/menu.png"
report=$(no_boxes "$work/menu.png" 20 "$((WIDTH / 8))") || fail "the system menu shows boxes: $report"
xdotool key Escape
wait_menu_closed "Escape left the system menu open"
echo "chinese_text: the field, the buttons, the log and the system menu show their Chinese as characters"
