#!/usr/bin/env bash
# Files 200 small JPEGs with zarn and the real exiftool (copy mode, a fresh
# archive each round) and runs a shell loop that does nothing but
# `exiftool -json FILE >/dev/null` on the same files, alternating, and prints the
# ratio of the median wall times: zarn's own work should vanish beside exiftool's.
# Both run with HOME pointing at an empty directory, so no exiftool
# configuration file is read.
#
#   bench/run_exiftool.sh             # 200 files, 2 rounds (about 3 minutes)
#   FILES=100 ROUNDS=2 bench/run_exiftool.sh
set -euo pipefail

source "$(dirname "$0")/common.sh"
files=${FILES:-200}
rounds=${ROUNDS:-2}

bench_needs exiftool libimage-exiftool-perl
bench_build zarn
zarn=$build/zarn

bench_workdir
src=$work/src
home=$work/home
mkdir -p "$src" "$home"

sample_jpegs "$src" "$files"
mapfile -t paths < <(find "$src" -type f | LC_ALL=C sort)
[[ ${#paths[@]} == "$files" ]] || { echo "expected $files files, made ${#paths[@]}" >&2; exit 1; }
[[ $(cat "${paths[@]}" | wc -c) -gt 0 && $(md5sum "${paths[@]}" | cut -d' ' -f1 | sort -u | wc -l) == "$files" ]] ||
  { echo "the files are not all different" >&2; exit 1; }

run_zarn() {
  HOME=$home "$zarn" -source "$src" -destination "$work/archive/%YR/%mmmR" >"$work/zarn.out"
}
run_loop() {
  local p
  for p in "${paths[@]}"; do
    HOME=$home exiftool -json "$p" >/dev/null
  done
}

zarn_ms=() loop_ms=()
for ((i = 0; i < rounds; i++)); do
  for which in $( ((i % 2)) && echo "loop zarn" || echo "zarn loop"); do
    if [[ $which == zarn ]]; then
      rm -rf "$work/archive"
      sync
      ms=$(timed_ms run_zarn)
      copied=$(grep -c '^copy ' "$work/zarn.out" || true)
      [[ $copied == "$files" ]] || { echo "zarn copied $copied of $files files" >&2; cat "$work/zarn.out" >&2; exit 1; }
      zarn_ms+=("$ms")
    else
      ms=$(timed_ms run_loop)
      loop_ms+=("$ms")
    fi
    printf '  round %d %-4s %7d ms\n' "$((i + 1))" "$which" "$ms"
  done
done

zarn_med=$(median "${zarn_ms[@]}")
loop_med=$(median "${loop_ms[@]}")

echo "$files JPEGs with the real exiftool: zarn median ${zarn_med} ms, exiftool -json loop median ${loop_med} ms"
awk -v z="$zarn_med" -v l="$loop_med" -v n="$files" 'BEGIN {
  printf "per file: zarn %.1f ms, exiftool alone %.1f ms, zarn own work %.1f ms\n", z / n, l / n, (z - l) / n
  printf "ratio zarn / exiftool loop: %.3fx (target <= 1.05x)\n", z / l
}'
