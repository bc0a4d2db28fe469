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

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
files=${FILES:-200}
rounds=${ROUNDS:-2}

command -v exiftool >/dev/null || { echo "bench/run_exiftool.sh needs exiftool (apt-get install libimage-exiftool-perl)" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF >/dev/null
cmake --build "$build" --target zarn -j 2 >/dev/null
zarn=$build/zarn

work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-bench-run-exiftool.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/src
home=$work/home
mkdir -p "$src" "$home"

# FILES distinct JPEGs over 4 directories: each a sample JPEG with its own
# number appended after the image data.
python3 "$root/bench/sample_jpegs.py" "$root/tests/data/media" "$src" "$files"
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

# Wall time of one function call in milliseconds.
timed() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}

zarn_ms=() loop_ms=()
for ((i = 0; i < rounds; i++)); do
  for which in $( ((i % 2)) && echo "loop zarn" || echo "zarn loop"); do
    if [[ $which == zarn ]]; then
      rm -rf "$work/archive"
      sync
      ms=$(timed run_zarn)
      copied=$(grep -c '^copy ' "$work/zarn.out" || true)
      [[ $copied == "$files" ]] || { echo "zarn copied $copied of $files files" >&2; cat "$work/zarn.out" >&2; exit 1; }
      zarn_ms+=("$ms")
    else
      ms=$(timed run_loop)
      loop_ms+=("$ms")
    fi
    printf '  round %d %-4s %7d ms\n' "$((i + 1))" "$which" "$ms"
  done
done

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
zarn_med=$(median "${zarn_ms[@]}")
loop_med=$(median "${loop_ms[@]}")

echo "$files JPEGs with the real exiftool: zarn median ${zarn_med} ms, exiftool -json loop median ${loop_med} ms"
awk -v z="$zarn_med" -v l="$loop_med" -v n="$files" 'BEGIN {
  printf "per file: zarn %.1f ms, exiftool alone %.1f ms, zarn own work %.1f ms\n", z / n, l / n, (z - l) / n
  printf "ratio zarn / exiftool loop: %.3fx (target <= 1.05x)\n", z / l
}'
