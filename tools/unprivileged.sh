#!/usr/bin/env bash
# Runs a test binary as an unprivileged user, for the tests of permission bits, which do not
# stop root. The binary is copied where that user can reach it, wherever the build tree lives.
set -euo pipefail
binary=$1
shift
dir=$(mktemp -d /tmp/sf-unpriv-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cp "$binary" "$dir/"
chmod 755 "$dir" "$dir/$(basename "$binary")"
cd "$dir"
exec setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env \
  "$dir/$(basename "$binary")" "$@"
