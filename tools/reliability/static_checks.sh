#!/usr/bin/env bash
# clang-tidy (checks in .clang-tidy) and cppcheck over the shipped code of text/, conversion/,
# platform/ and cli/, for both platforms: the Windows sources are parsed for the MinGW-w64
# target with its headers. Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/common.sh
install_missing clang clang-tidy cppcheck cmake make g++-mingw-w64-x86-64-posix \
  mingw-w64-x86-64-dev

shipped=$(git ls-files text conversion platform cli | grep -E '\.cpp$' |
  grep -Ev '_test\.cpp$|temp_tree\.cpp$|fault_helper_win32\.cpp$')
posix=$(echo "$shipped" | grep -v _win32)
windows=$(echo "$shipped" | grep _win32)

step "clang-tidy"
clangxx=$(command -v clang++-14 || command -v clang++)
cmake -S . -B build/rel-tidy -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DSCRIPTFIX_TESTS=OFF >/dev/null
# The Windows headers of the MinGW-w64 g++, given to clang as its own.
mingw_includes=$(echo | x86_64-w64-mingw32-g++-posix -xc++ -E -v - 2>&1 |
  sed -n '/#include <...> search starts/,/End of search/p' | grep '^ /' |
  grep -Ev 'include-fixed|/include$' | sed 's/^ /-isystem/')
mingw_includes+=" -isystem/usr/x86_64-w64-mingw32/include"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
echo "$posix" | xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p build/rel-tidy >>"$log" 2>&1 ||
  status=1
echo "$windows" | xargs -P "$(nproc)" -I{} clang-tidy --quiet {} -- \
  --target=x86_64-w64-mingw32 -std=c++20 -I. -nostdinc++ $mingw_includes >>"$log" 2>&1 ||
  status=1
grep -E '(warning|error):' "$log" || true
if [ $status -ne 0 ]; then
  echo "clang-tidy found problems"
  exit 1
fi
echo "clang-tidy: clean ($(echo "$shipped" | wc -l) files)"

step "cppcheck"
# Its style class is taste (scopes, shadowed names); warnings, performance and portability count.
cppcheck --enable=warning,performance,portability --std=c++20 --inline-suppr --quiet \
  --error-exitcode=1 -I . --suppress=missingIncludeSystem \
  $(git ls-files text conversion platform cli fuzz | grep -E '\.cpp$' | grep -v '_test\.cpp$')
echo "cppcheck: clean"
