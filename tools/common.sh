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

# The fonts the window draws in under Wine, in the prefix named by WINEPREFIX (made if missing).
# Tahoma, the form's font, and Marlett, whose glyphs are the caption buttons (without it they
# read "0 1 r"), come from Wine's own fonts (fonts-wine), which Debian's Wine 8 looks for in
# another folder and never finds. SimSun, the font Windows keeps its Chinese glyphs in, is given
# WenQuanYi Micro Hei's (fonts-wqy-microhei): Wine's own font links of Tahoma name SimSun at
# every code page; Uniscribe, which draws the path field and the log, falls back to SimSun for
# the Chinese that Tahoma lacks, without following links; and at code page 936 menus and boxes
# draw in SimSun. A link of Tahoma to WenQuanYi would not hold: Wine writes its own links of
# Tahoma again whenever a program of the prefix starts at another code page than the last one.
wine_chinese_fonts() {
  /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Fonts\Replacements' /v SimSun \
    /d 'WenQuanYi Micro Hei' /f >/dev/null 2>&1 || return 1
  local fonts=$WINEPREFIX/drive_c/windows/Fonts name
  mkdir -p "$fonts"
  for name in tahoma.ttf tahomabd.ttf marlett.ttf; do
    [ -f "/usr/share/wine/fonts/$name" ] || return 1
    [ -e "$fonts/$name" ] || ln -sf "/usr/share/wine/fonts/$name" "$fonts/$name" || return 1
  done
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
