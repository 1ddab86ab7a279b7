# Shared by the project's scripts.

step() { printf '\n==== %s ====\n' "$*"; }

# Installs the Debian packages among "$@" that are not installed yet.
install_missing() {
  local need=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  step "installing ${need[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${need[@]}"
}

# Makes the Wine prefix once, before tests start in parallel.
wine_prefix() {
  export WINEPREFIX="$1" WINEDEBUG=-all
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    LC_ALL=C /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w || true
  fi
}

# The locales Wine needs for the code pages 936 and 932 (and for non-ASCII file names).
ensure_locales() {
  local have
  have=$(locale -a 2>/dev/null)
  if grep -qx 'zh_CN.utf8' <<<"$have" && grep -qx 'ja_JP.utf8' <<<"$have"; then return 0; fi
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  step "generating the zh_CN.UTF-8 and ja_JP.UTF-8 locales"
  $sudo sed -i -E 's/^# *(zh_CN\.UTF-8 UTF-8|ja_JP\.UTF-8 UTF-8)/\1/' /etc/locale.gen
  grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
  grep -q '^ja_JP.UTF-8 UTF-8' /etc/locale.gen || echo 'ja_JP.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
  $sudo locale-gen
}

# For scriptfix.exe under Wine on the display named by DISPLAY, in the prefix named by WINEPREFIX:
# with no window manager there (xvfb-run, a bare X server), Wine draws its windows' frames
# itself. Left to a window manager that is not there, Wine waits two seconds for it each time a
# window of the program hides, the form frozen meanwhile: every box stayed on the screen, deaf to
# Enter and clicks, that long after it was answered. With one, it draws them.
wine_frames_for_display() {
  local key='HKCU\Software\Wine\AppDefaults\scriptfix.exe\X11 Driver'
  if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
    /usr/lib/wine/wine64 reg delete "$key" /v Managed /f >/dev/null 2>&1 || true
  else
    /usr/lib/wine/wine64 reg add "$key" /v Managed /d N /f >/dev/null 2>&1
  fi
}
