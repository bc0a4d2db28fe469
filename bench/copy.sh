#!/usr/bin/env bash
# Copies one large file with zarn's copyFile and with `cp --reflink=never SRC DST
# && sync DST`, alternating, and prints the ratio of the median wall times and
# the copy's peak RSS. Both copies end with the file flushed to disk.
#
#   bench/copy.sh            # 1 GiB, 3 rounds
#   SIZE_MB=256 ROUNDS=5 bench/copy.sh
set -euo pipefail

source "$(dirname "$0")/common.sh"
size_mb=${SIZE_MB:-1024}
rounds=${ROUNDS:-3}

bench_needs /usr/bin/time time
bench_build copy_file
copy_file=$build/bench/copy_file

bench_workdir
src=$work/src.mp4
dst=$work/dst.mp4

head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$src"
sync

# Runs one copy afresh under timed_rss and checks it; prints "MILLISECONDS RSS_KB".
measure() {
  rm -f "$dst"
  sync
  local result
  result=$(timed_rss "$@")
  cmp -s "$src" "$dst" || { echo "copy differs: $*" >&2; exit 1; }
  echo "$result"
}

zarn_ms=() cp_ms=() zarn_rss=0
for ((i = 0; i < rounds; i++)); do
  # Alternate which goes first, so neither always meets the other's writeback.
  for which in $( ((i % 2)) && echo "cp zarn" || echo "zarn cp"); do
    if [[ $which == zarn ]]; then
      read -r ms rss < <(measure "$copy_file" "$src" "$dst")
      zarn_ms+=("$ms")
      ((rss > zarn_rss)) && zarn_rss=$rss
    else
      read -r ms _ < <(measure sh -c 'cp --reflink=never "$1" "$2" && sync "$2"' sh "$src" "$dst")
      cp_ms+=("$ms")
    fi
    printf '  round %d %-4s %6d ms\n' "$((i + 1))" "$which" "$ms"
  done
done

zarn_med=$(median "${zarn_ms[@]}")
cp_med=$(median "${cp_ms[@]}")

echo "copy ${size_mb} MiB: copyFile median ${zarn_med} ms, cp --reflink=never && sync median ${cp_med} ms"
awk -v z="$zarn_med" -v c="$cp_med" 'BEGIN {printf "ratio copyFile / cp: %.2fx (target <= 1.1x)\n", z / c}'
awk -v r="$zarn_rss" 'BEGIN {printf "peak RSS of copyFile: %.1f MB (target < 10 MB)\n", r / 1024}'
