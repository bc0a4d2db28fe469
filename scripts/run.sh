#!/usr/bin/env bash
# `make run`: with arguments, runs zarn with them; without, files the bundled
# sample media into a fresh demo archive and shows the result.
set -euo pipefail
zarn=$(realpath "$1")
shift
if (($# > 0)); then
  exec "$zarn" "$@"
fi

top=$(cd "$(dirname "$0")/.." && pwd)
demo="$top/build/demo"
rm -rf "$demo"
mkdir -p "$demo/source"
cp -a "$top/tests/data/media/." "$demo/source/"
echo "Filing the sample media from $demo/source into $demo/DEMO/%YR/%mmmR"
echo
cd "$demo"
status=0
"$zarn" -source source -destination 'DEMO/%YR/%mmmR' || status=$?
echo
echo "The demo archive ($demo/DEMO):"
if [[ -d DEMO ]]; then
  (cd DEMO && find . -type f | LC_ALL=C sort)
fi
exit $status
