#!/usr/bin/env bash
# The Wine rows of the benchmarks: scriptfix-cli.exe against the Win32 floors (bench/win32_floor.cpp)
# and the window against scriptfix-cli.exe, on a generated tree whose names are made ASCII, each
# timed as a whole process under Wine,
# medians of the repetitions side by side:
#   --dry-run harddisk  vs  sf-win32-floor read   (target ratio <= 1.3)
#   changing harddisk   vs  sf-win32-floor write … aside, the cheapest calls that keep what the
#     run keeps: the original held against writers until it is replaced (target ratio <= 1.3);
#     and, without a target, vs the same floor placing with a rename by handle (no hold) and
#     with ReplaceFile; each on a fresh copy, in turns
#   the window's harddisk run (bench/window_run.cpp, under ui/on_display.sh) vs changing
#   harddisk of scriptfix-cli.exe, in turns, each on a fresh copy  (target ratio <= 1.2)
#   changing harddisk of scriptfix-cli.exe vs the native scriptfix-cli beside GEN_TREE's folder
#   (build/bench-rel), on the same tree, in turns (no target)
#   the window's HardDisk preview (bench/window_run.cpp --preview): the seconds until its first
#   row and until its last, timed inside the window, vs --dry-run harddisk of scriptfix-cli.exe
#   as a whole process, in turns (no target)
#
#   bench/wine_rows.sh WORK GEN_TREE [--reps N] [--files N] [--folders N] [--mb N] [--seed N]
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/common.sh

work=$1 gen=$2
shift 2
reps=3 gen_flags=()
while [ $# -gt 0 ]; do
  case $1 in
    --reps) reps=$2 ;;
    --files | --folders | --mb | --seed) gen_flags+=("$1" "$2") ;;
    *) ;;  # the native driver's own
  esac
  shift 2
done

install_missing wine64 g++-mingw-w64-x86-64-posix python3 bc xvfb
win=build/bench-win
cmake -S . -B $win -DCMAKE_BUILD_TYPE=Release -DSCRIPTFIX_TESTS=OFF -DSCRIPTFIX_WINDOW=ON \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build $win -j4 --target scriptfix-cli sf-win32-floor sf-window-run
wine_prefix "$PWD/$win/wineprefix"
# Code page 936, as the server data is written, when the locale is there.
if locale -a 2>/dev/null | grep -qx 'zh_CN.utf8'; then export LC_ALL=zh_CN.UTF-8; else export LC_ALL=C; fi
wine=/usr/lib/wine/wine64

w=$work/wine
rm -rf "$w"
mkdir -p "$w"
w=$(cd "$w" && pwd)
export XDG_STATE_HOME=$w/state  # the native run's undo journal
"$gen" --out "$w/pristine" "${gen_flags[@]}" >/dev/null
# Every name made ASCII, deepest first, so that no code page decides what a name means.
python3 - "$w/pristine" <<'EOF'
import os, sys
for top, dirs, files in os.walk(sys.argv[1], topdown=False):
    for name in files + dirs:
        if not name.isascii():
            ascii = "n" + name.encode("utf-8", "surrogateescape").hex()
            os.rename(os.path.join(top, name), os.path.join(top, ascii))
EOF
winpath() { printf 'Z:%s' "${1//\//\\}"; }
cp -a "$w/pristine" "$w/converted"
$wine $win/scriptfix-cli.exe harddisk "$(winpath "$w/converted")" >/dev/null

# Wall time of one command in seconds, its output kept in $w/last.out.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@" >"$w/last.out" 2>&1 || { cat "$w/last.out" >&2; echo "failed: $*" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
fresh() {
  rm -rf "$w/run"
  cp -a "$w/pristine" "$w/run"
  sync
}
# Stops the benchmark when what $1 left in the run's copy is not the converted copy.
converted() {
  diff -rq "$w/run" "$w/converted" >/dev/null || { echo "$1 differs from the converted copy" >&2; exit 1; }
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

dry=() read_floor=() run=() write_floor=() handle_floor=() replace_floor=() native=()
native_cli=$(cd "$(dirname "$gen")/.." && pwd)/scriptfix-cli
fresh
for ((i = 0; i < reps; i++)); do
  dry+=("$(timed $wine $win/scriptfix-cli.exe --dry-run harddisk "$(winpath "$w/run")")")
  read_floor+=("$(timed $wine $win/sf-win32-floor.exe read "$(winpath "$w/run")")")
done
for ((i = 0; i < reps; i++)); do
  fresh
  run+=("$(timed $wine $win/scriptfix-cli.exe harddisk "$(winpath "$w/run")")")
  converted "the run"
  fresh
  write_floor+=("$(timed $wine $win/sf-win32-floor.exe write "$(winpath "$w/run")" "$(winpath "$w/converted")" aside)")
  converted "the write floor"
  flush=$(head -1 "$w/last.out")
  fresh
  handle_floor+=("$(timed $wine $win/sf-win32-floor.exe write "$(winpath "$w/run")" "$(winpath "$w/converted")" handle)")
  fresh
  replace_floor+=("$(timed $wine $win/sf-win32-floor.exe write "$(winpath "$w/run")" "$(winpath "$w/converted")" replace)")
  if [ -x "$native_cli" ]; then
    fresh
    native+=("$(timed "$native_cli" harddisk "$w/run")")
    converted "the native run"
  fi
done

# The window needs a display: one Xvfb for all the turns, the command line's runs under it too so
# that both see the same Wine.
export -f timed fresh winpath converted
export w wine win reps
ui/on_display.sh bash -c '
  set -euo pipefail
  for ((i = 0; i < reps; i++)); do
    fresh
    window=$(timed $wine $win/sf-window-run.exe "$(winpath "$w/run")" harddisk)
    converted "the window run"
    fresh
    cli=$(timed $wine $win/scriptfix-cli.exe harddisk "$(winpath "$w/run")")
    converted "the run"
    echo "$window $cli"
  done >"$w/window.times"
  fresh
  for ((i = 0; i < reps; i++)); do
    $wine $win/sf-window-run.exe "$(winpath "$w/run")" harddisk --preview >"$w/last.out"
    read -r first last rows <"$w/last.out"
    dry=$(timed $wine $win/scriptfix-cli.exe --dry-run harddisk "$(winpath "$w/run")")
    echo "$first $last $dry $rows"
  done >"$w/preview.times"'

window=() cli=()
while read -r a b; do
  window+=("$a")
  cli+=("$b")
done <"$w/window.times"
first_row=() last_row=() preview_dry=()
while read -r a b c rows; do
  first_row+=("$a")
  last_row+=("$b")
  preview_dry+=("$c")
done <"$w/preview.times"

row() {
  local a b
  a=$(printf '%s\n' "${@:2:reps}" | median)
  b=$(printf '%s\n' "${@:reps+2}" | median)
  printf '| %s | %.2f s | %.2f s | %.2f |\n' "$1" "$a" "$b" "$(echo "$a / $b" | bc -l)"
}
echo
echo "Wine, $(find "$w/pristine" -type f | wc -l) files, $reps repetitions, LC_ALL=$LC_ALL; write floor: $flush"
echo "| case | timed | against | ratio |"
echo "|---|---|---|---|"
row "--dry-run harddisk vs read floor (target <= 1.3)" "${dry[@]}" "${read_floor[@]}"
row "changing harddisk run vs write floor, hold kept (target <= 1.3)" "${run[@]}" "${write_floor[@]}"
row "changing harddisk run vs write floor, rename by handle, no hold" "${run[@]}" "${handle_floor[@]}"
row "changing harddisk run vs write floor, ReplaceFile" "${run[@]}" "${replace_floor[@]}"
row "window's harddisk run vs scriptfix-cli.exe (target <= 1.2)" "${window[@]}" "${cli[@]}"
row "HardDisk preview, first row, vs scriptfix-cli.exe --dry-run harddisk" "${first_row[@]}" "${preview_dry[@]}"
row "HardDisk preview, last of $rows rows, vs scriptfix-cli.exe --dry-run harddisk" "${last_row[@]}" "${preview_dry[@]}"
if [ ${#native[@]} -gt 0 ]; then
  row "scriptfix-cli.exe harddisk vs native scriptfix-cli harddisk" "${run[@]}" "${native[@]}"
fi
