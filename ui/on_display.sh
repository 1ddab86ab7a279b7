#!/usr/bin/env bash
# Runs a command with a display of its own: a fresh Xvfb, and the Wine prefix named by
# WINEPREFIX made first if missing. The prefix's Wine processes end before the display does.
# Wine is told to draw its windows' frames itself: with no window manager on the display, a
# managed window would wait for one whenever it is hidden. SCRIPTFIX_DPI (default 96) sets the
# system DPI, as the display scaling of Windows' settings does. The prefix gets the fonts the
# run command gives its own (wine_chinese_fonts in tools/common.sh).
# usage: on_display.sh COMMAND [ARGS...]
set -euo pipefail
wine_dir=/usr/lib/wine
source "$(dirname "$0")/../tools/common.sh"

# Big enough for the window at 200 % scaling.
ready=$(mktemp)
Xvfb -displayfd 3 -screen 0 2048x1536x24 -nolisten tcp 3>"$ready" 2>/dev/null &
xvfb=$!
stop() {
  if [ -n "${WINEPREFIX:-}" ]; then
    "$wine_dir/wineserver" -k 2>/dev/null || true
    "$wine_dir/wineserver" -w 2>/dev/null || true
  fi
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -f "$ready"
}
trap stop EXIT
for _ in $(seq 100); do
  [ -s "$ready" ] && break
  sleep 0.1
done
[ -s "$ready" ] || { echo "on_display.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$ready")"

if [ -n "${WINEPREFIX:-}" ]; then
  # The run before in this prefix may still be ending; a command that met its dying server
  # would fail at once.
  "$wine_dir/wineserver" -w 2>/dev/null || true
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine_dir/wine64" wineboot -i >/dev/null 2>&1 || true
  fi
  reg_add() {
    "$wine_dir/wine64" reg add "$@" /f >/dev/null 2>&1 ||
      { echo "on_display.sh: could not set $1 in the Wine prefix" >&2; exit 1; }
  }
  reg_add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N
  reg_add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "${SCRIPTFIX_DPI:-96}"
  wine_chinese_fonts || { echo "on_display.sh: could not set up the fonts in the Wine prefix" >&2; exit 1; }
fi
"$@"
