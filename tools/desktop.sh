# Shared by the suites that drive the real window on a virtual display with xdotool. A suite sets
# suite (its name) and shot (the screenshot a failure keeps), then sources this with its own
# arguments: unless it already runs on the display, it is started again there. The suite runs
# in the repository's top folder, top.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
top=$PWD
build=${SCRIPTFIX_WINDOWS_BUILD:-$top/build/windows}
exe=$build/scriptfix.exe
probe_exe=$build/window_probe.exe
artifacts=$build/artifacts
wine=/usr/lib/wine/wine64

if [ "${1:-}" != --on-display ]; then
  source "$top/tools/common.sh"
  install_missing wine64 xvfb xdotool imagemagick fonts-wine fonts-wqy-microhei xclip x11-utils
  for built in "$exe" "$probe_exe"; do
    [ -f "$built" ] || { echo "$suite: $built is missing: build build/windows first" >&2; exit 1; }
  done
  mkdir -p "$artifacts"
  export WINEDEBUG=-all WINEPREFIX=$build/wineprefix-gui
  exec timeout 300 "$top/ui/on_display.sh" bash "$top/tools/suites/$suite.sh" --on-display
fi

fail() {
  echo "$suite: FAILED: $*" >&2
  import -window root "$artifacts/$shot" 2>/dev/null || true
  exit 1
}

# Waits up to SECONDS for a command to succeed; for what the window cannot tell (a file
# written, a window of X mapped).
wait_for() {
  local until=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.1
  done
}

same_bytes() { cmp -s "$1" <(printf "$2"); }
# A path of this system as the window names it: on Wine's drive Z:, with backslashes.
win() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
# Makes work, a scratch folder /tmp/sf-NAME-..., removed when the suite exits.
make_work() {
  work=$(mktemp -d "/tmp/sf-$1-XXXXXX")
  trap 'rm -rf "$work"' EXIT
}
focused() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]; }

# What the window itself tells (testing/window_probe_win32.cpp, run in the window's prefix): the
# suites wait for its state, never for a time or a still picture. The window drops the keys and
# clicks that come during a run or an undo, and goes on with its last files, the journal and the
# log for a while after the last file is on the disk.
# A probe whose Wine process ends at once with no word at all (seen about once in 40 suite runs
# on a loaded machine; nothing of the probe's own ends that way) is started again, once, and says
# so.
probe() {
  local attempt status
  for attempt in 1 2; do
    status=0
    LC_ALL=C.UTF-8 "$wine" "$probe_exe" "$@" 2>"$probe_errors" || status=$?
    [ "$status" -ne 0 ] && [ ! -s "$probe_errors" ] && [ "$attempt" -eq 1 ] || break
    echo "$suite: window_probe $* ended with status $status, saying nothing; started again" >&2
  done
  cat "$probe_errors" >&2
  return "$status"
}
probe_errors=$artifacts/probe-$suite.err
# Each wait fails the suite with what the window showed last.
probe_wait() {
  local error status=0
  error=$(probe wait "$@" 2>&1 >/dev/null) || status=$?
  [ "$status" -eq 0 ] || fail "${error:-the probe ended with status $status in: wait $*}"
  [ -z "$error" ] || echo "$error" >&2
}
# The window answers, no run or undo is in progress and no box is over it.
wait_idle() { probe_wait idle "$@"; }
# How many runs and undos have ended; taken before a click or key that starts one, and given
# to wait_ended after it: the window is idle once more than N have.
ended_count() {
  local state
  state=$(probe state) || fail "the probe failed"
  case $state in
    idle\ * | modal\ *) echo "${state#* }" ;;
    *) fail "the window is not idle before a run: $state" ;;
  esac
}
wait_ended() { probe_wait ended "$@"; }
# The focus on ROLE: field, quest, harddisk, log, tree (the folder browser's) or button:TEXT (a
# box's), with the window idle or the box or browser answering.
wait_focus() { probe_wait focus "$@"; }
wait_box() { probe_wait box "$@"; }
wait_no_box() { probe_wait nobox "$@"; }
wait_browser() { probe_wait browser "$@"; }
wait_no_browser() { probe_wait nobrowser "$@"; }
# Idle, with TEXT in the path field.
wait_field() { probe_wait field "$@"; }
wait_gone() { probe_wait gone "$@"; }
# Idle, with the path field's suggestions shown, or not.
wait_list() { probe_wait list "$@"; }
wait_no_list() { probe_wait nolist "$@"; }
list_items() { probe list; }
log_text() { probe log; }
field_text() { probe field; }
# The box's caption, its text, then a line "button:TEXT" for each button.
box_text() { probe box; }

# Keys to the control ROLE once it has the focus (and its top-level window the X input focus,
# which keys from xdotool go to), with the window idle or its box or browser answering.
press() {
  local role=$1 xid
  shift
  xid=$(probe wait focus "$role") || fail "the focus did not reach $role for: $*"
  if ! focused "$xid"; then
    xdotool windowfocus "$xid" 2>/dev/null || true
    wait_for 30 focused "$xid" || fail "the window of $role did not get the X input focus for: $*"
  fi
  [ $# -eq 0 ] || xdotool key --delay 40 "$@"
}
# A click (button 1, or BUTTON) at client point X Y of the form, once the window is idle.
click_client() {
  wait_idle
  xdotool mousemove --sync $((cx + $1)) $((cy + $2)) click "${3:-1}"
}
# A click on the middle of the control ROLE (see wait_focus; list: the suggestions), once it
# shows and the window is idle or its box or browser answers.
click_on() {
  local where
  case $1 in
    button:*) wait_box ;;
    tree) wait_browser ;;
    list) wait_list ;;
    *) wait_idle ;;
  esac
  where=$(probe where "$1") || fail "no $1 to click"
  xdotool mousemove --sync ${where% *} ${where#* } click "${2:-1}"
}
# Text typed into the control ROLE, the same way.
type_to() {
  local role=$1
  shift
  press "$role"
  xdotool type --delay 15 "$@"
}

# Points of the layout, in client pixels at 96 DPI: the field (left of its browse button), each
# button's centre.
click_field() { click_client 300 18; }
click_quest() { click_client 200 47; }
click_harddisk() { click_client 603 47; }
# Puts text in the field as typed: click into it, select what it holds, type over it.
type_into_field() {
  click_field
  press field End shift+Home
  xdotool type --delay 15 "$1"
  wait_field "$1"
}

# The windows of X the program shows besides the form: with the window idle, no list and no box,
# none; after a right click on the log, its menu; after alt+space, the system menu.
others() { xdotool search --onlyvisible --class scriptfix.exe 2>/dev/null | grep -vx "$window" || true; }
one_other() { [ "$(others | wc -l)" -eq 1 ]; }
# Waits for the one window shown besides the form and sets menu to it; fails with TEXT if none.
wait_menu() {
  wait_for 30 one_other || fail "$1"
  menu=$(others)
}
# Waits until the window in menu is gone; fails with TEXT if it stays.
wait_menu_closed() {
  menu_closed() { ! others | grep -qx "$menu"; }
  wait_for 30 menu_closed || fail "$1"
}
# Right-clicks the log once the window is idle with no list, and waits for its menu (menu).
open_log_menu() {
  wait_no_list
  click_client 400 200 3
  wait_menu "a right click on the log showed no menu"
}
# Starts the window at code page 936, as on a simplified-Chinese Windows, Wine's messages going to
# LOG; sets app (its process), window and its geometry (X, Y, WIDTH, HEIGHT).
start_window() {
  LC_ALL=zh_CN.UTF-8 "$wine" "$exe" 2>"$1" &
  app=$!
  window_opened
}
# Once the window is up and idle: sets window (its X window), its geometry (X, Y, WIDTH,
# HEIGHT) and its client area's top left on the screen (cx, cy).
window_opened() {
  wait_idle
  window=$(probe xid form) || fail "the window has no X window"
  wait_for 60 xdotool getwindowgeometry "$window" || fail "the window was not mapped"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  local client
  client=$(probe client) || fail "the probe found no client area"
  cx=${client% *} cy=${client#* }
}
