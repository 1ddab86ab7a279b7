#!/usr/bin/env bash
# The whole test suite: installs what is missing (Debian), builds the native and the Windows
# trees, and runs every test, the Windows ones under Wine.
set -euo pipefail
cd "$(dirname "$0")"
top=$PWD
source tools/common.sh

install_missing cmake make g++ libgtest-dev googletest libssl-dev g++-mingw-w64-x86-64-posix \
  mingw-w64-x86-64-dev wine64 xvfb xdotool imagemagick fonts-wine fonts-wqy-microhei util-linux \
  clang libclang-rt-14-dev clang-tidy cppcheck binutils-mingw-w64-x86-64 locales xclip acl attr
ensure_locales

jobs=$(nproc)

step "native build"
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/native -j "$jobs"
step "native tests"
# The whole fault walk (label walk) is left to `ctest -L walk`; its short form runs here.
ctest --test-dir build/native --output-on-failure -j "$jobs" -LE '^walk$'

step "Windows build (MinGW-w64)"
cmake -S . -B build/windows -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build build/windows -j "$jobs"
step "Windows tests (Wine)"
wine_prefix "$top/build/windows/wineprefix"
# One Wine server for the whole step. Left to itself the server ends soon after its last client,
# and a test that starts just then fails at once ("wine client error:0: recvmsg: Connection reset
# by peer"). This one lingers for a minute after the last test should the step stop early.
/usr/lib/wine/wineserver -p60
ctest --test-dir build/windows --output-on-failure -j "$jobs" -LE '^walk$'
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w 2>/dev/null || true

# Further suites, each owning its own script.
for suite in tools/suites/*.sh; do
  [ -e "$suite" ] || continue
  step "suite $(basename "$suite" .sh)"
  bash "$suite"
done

step "all tests passed"
