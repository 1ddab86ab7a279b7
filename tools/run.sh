#!/usr/bin/env bash
# The run command: installs what is missing (Debian), builds scriptfix.exe in build/windows if
# needed, and opens its window under Wine on the current display, with the ANSI code page 936 of
# a simplified-Chinese Windows.
# usage: ./tools/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
source tools/common.sh

install_missing cmake make g++ googletest g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
  wine64 fonts-wine fonts-wqy-microhei x11-utils

build=$top/build/windows
if [ ! -f "$build/CMakeCache.txt" ]; then
  step "configuring build/windows"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" >/dev/null
fi
step "building scriptfix.exe"
cmake --build "$build" --target scriptfix -j "$(nproc)"
exe=$build/scriptfix.exe

if [ -z "${DISPLAY:-}" ]; then
  cat >&2 <<EOT

No display: DISPLAY is not set, so the window cannot open here. scriptfix.exe is built:
  $exe
Instead:
  - run ./tools/run.sh in a desktop session, or over ssh -X, so that DISPLAY is set;
  - or on a virtual screen nobody sees, e.g. for a quick check: xvfb-run -a ./tools/run.sh
    (tools/suites/gui.sh drives it that way and keeps a screenshot);
  - or copy scriptfix.exe to Windows (7 or later, nothing to install) and double-click it;
    cd build/windows && cpack packs it with scriptfix-cli.exe and README.md in a ZIP.
EOT
  exit 2
fi

export WINEPREFIX=$build/wineprefix-run WINEDEBUG=-all
wine_chinese_fonts || echo "run.sh: could not set up Tahoma, Marlett and the Chinese fonts in the Wine prefix" >&2
wine_frames_for_display || echo "run.sh: could not set how Wine draws the window frames" >&2
step "opening the window on $DISPLAY (Wine prefix ${WINEPREFIX#"$top"/})"
LC_ALL=zh_CN.UTF-8 exec /usr/lib/wine/wine64 "$exe"
