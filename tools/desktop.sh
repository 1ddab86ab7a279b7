# Shared by the suites that drive the real window on a virtual display with xdotool. A suite sets
# suite (its name) and shot (the screenshot a failure keeps), then sources this with its own
# arguments: unless it already runs on the display, it is started again there.
build=${SCRIPTFIX_WINDOWS_BUILD:-$top/build/windows}
exe=$build/scriptfix.exe
artifacts=$build/artifacts
wine=/usr/lib/wine/wine64

if [ "${1:-}" != --on-display ]; then
  source "$top/tools/common.sh"
  install_missing wine64 xvfb xdotool imagemagick fonts-wqy-microhei xclip
  [ -f "$exe" ] || { echo "$suite: $exe is missing: build build/windows first" >&2; exit 1; }
  mkdir -p "$artifacts"
  export WINEDEBUG=-all WINEPREFIX=$build/wineprefix-gui
  exec timeout 300 "$top/ui/on_display.sh" bash "$top/tools/suites/$suite.sh" --on-display
fi

fail() {
  echo "$suite: FAILED: $*" >&2
  import -window root "$artifacts/$shot" 2>/dev/null || true
  exit 1
}

# Waits up to SECONDS for a command to succeed.
wait_for() {
  local until=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.1
  done
}

same_bytes() { cmp -s "$1" <(printf "$2"); }
focused() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]; }

# Starts the window at code page 936, as on a simplified-Chinese Windows, Wine's messages going to
# LOG; sets app (its process), window and its geometry (X, Y, WIDTH, HEIGHT).
start_window() {
  LC_ALL=zh_CN.UTF-8 "$wine" "$exe" 2>"$1" &
  app=$!
  wait_for 60 xdotool search --onlyvisible --name '^Form1$' || fail "the window did not open"
  window=$(xdotool search --onlyvisible --name '^Form1$' | head -n 1)
  eval "$(xdotool getwindowgeometry --shell "$window")"
}
