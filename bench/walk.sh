#!/usr/bin/env bash
# Walks a tree of 100,000 hidden files in 1,000 directories with zarn (every
# entry examined, nothing handed over) and with `find SRC -printf '%s %T@\n'`,
# alternating, and prints the ratio of the median wall times and zarn's peak RSS.
#
#   bench/walk.sh              # 1,000 x 100 files, 7 rounds
#   DIRS=200 FILES=50 ROUNDS=5 bench/walk.sh
set -euo pipefail

source "$(dirname "$0")/common.sh"
dirs=${DIRS:-1000}
files=${FILES:-100}
rounds=${ROUNDS:-7}

bench_needs /usr/bin/time time
bench_build zarn
zarn=$build/zarn

bench_workdir
src=$work/src

python3 - "$src" "$dirs" "$files" <<'PY'
import os, sys
src, dirs, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(dirs):
    path = os.path.join(src, f"d{d:04d}")
    os.makedirs(path)
    for f in range(files):
        with open(os.path.join(path, f".IMG_{f:04d}.JPG"), "wb") as out:
            out.write(b"\xff\xd8\xff")
PY

# Both must see every entry; check once, outside the timing.
entries=$(find "$src" -printf '%s %T@\n' | wc -l)
[[ $entries == $((dirs * files + dirs + 1)) ]] || { echo "unexpected tree: $entries entries" >&2; exit 1; }
out=$("$zarn" -source "$src" -destination "$work/dst/%YR" 2>&1) || { echo "zarn failed: $out" >&2; exit 1; }
[[ -z $out && ! -e $work/dst ]] || { echo "zarn handed something over: $out" >&2; exit 1; }

zarn_ms=() find_ms=() zarn_rss=0
for ((i = 0; i < rounds; i++)); do
  for which in $( ((i % 2)) && echo "find zarn" || echo "zarn find"); do
    if [[ $which == zarn ]]; then
      read -r ms rss < <(timed_rss "$zarn" -source "$src" -destination "$work/dst/%YR")
      zarn_ms+=("$ms")
      ((rss > zarn_rss)) && zarn_rss=$rss
    else
      read -r ms _ < <(timed_rss find "$src" -printf '%s %T@\n')
      find_ms+=("$ms")
    fi
    printf '  round %d %-4s %6d ms\n' "$((i + 1))" "$which" "$ms"
  done
done

zarn_med=$(median "${zarn_ms[@]}")
find_med=$(median "${find_ms[@]}")

echo "walk $((dirs * files)) hidden files in $dirs directories: zarn median ${zarn_med} ms, find -printf median ${find_med} ms"
awk -v z="$zarn_med" -v f="$find_med" 'BEGIN {printf "ratio zarn / find: %.2fx (target <= 1.3x)\n", z / f}'
awk -v r="$zarn_rss" 'BEGIN {printf "peak RSS of zarn: %.1f MB (target < 10 MB)\n", r / 1024}'
