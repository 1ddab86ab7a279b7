#!/usr/bin/env bash
# Runs a test binary as an unprivileged user, for the tests of permission bits and of the
# read-only attribute, neither of which stops root. With --wine the binary is a Windows one,
# run under Wine in a prefix of that user's own.
# usage: unprivileged.sh [--wine] BINARY [ARGS...]
set -euo pipefail
wine=
if [ "${1:-}" = --wine ]; then
  wine=1
  shift
fi
binary=$1
shift

if [ "$(id -u)" -ne 0 ]; then
  if [ -n "$wine" ]; then exec /usr/lib/wine/wine64 "$binary" "$@"; fi
  exec "$binary" "$@"
fi

# Copied where that user can reach it, wherever the build tree lives.
dir=$(mktemp -d /tmp/sf-unpriv-XXXXXX)
trap 'rm -rf "$dir"' EXIT
name=$(basename "$binary")
cp "$binary" "$dir/"
chmod 755 "$dir" "$dir/$name"
cd "$dir"
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/bin:/bin
  TMPDIR=/tmp LC_ALL="${LC_ALL:-C}" SCRIPTFIX_EXPECT_ACP="${SCRIPTFIX_EXPECT_ACP:-}")

if [ -z "$wine" ]; then
  "${as_nobody[@]}" HOME="$dir" "$dir/$name" "$@"
  exit
fi

home=/tmp/sf-wine-nobody
wine_env=(HOME="$home" WINEPREFIX="$home/prefix" WINEDEBUG=-all)
mkdir -p "$home"
chown nobody:nogroup "$home"
(
  flock 9
  if [ ! -f "$home/prefix/system.reg" ]; then
    "${as_nobody[@]}" "${wine_env[@]}" /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
    "${as_nobody[@]}" "${wine_env[@]}" /usr/lib/wine/wineserver -w || true
  fi
) 9>"$home.lock"
"${as_nobody[@]}" "${wine_env[@]}" /usr/lib/wine/wine64 "$dir/$name" "$@"
