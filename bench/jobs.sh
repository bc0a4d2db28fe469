#!/usr/bin/env bash
# Files 200 small JPEGs with the real exiftool at several ZARN_JOBS values and
# runs two references over the same files, in a rotating order each round:
#   loop    a bare shell loop of `exiftool -json FILE` (one at a time)
#   xargs2  `xargs -P2 -n1 exiftool -json` (two at a time)
#   zarn    ZARN_JOBS unset, and ZARN_JOBS=2, 4 and 8
# Prints the median wall times, the ratios the read-ahead is held to, and
# zarn's own peak RSS (not its children's) at ZARN_JOBS=8.
#
#   bench/jobs.sh                  # 200 files, 2 rounds (about 8 minutes)
#   FILES=100 ROUNDS=1 bench/jobs.sh
set -euo pipefail

source "$(dirname "$0")/common.sh"
files=${FILES:-200}
rounds=${ROUNDS:-2}

bench_needs exiftool libimage-exiftool-perl
bench_build zarn peak_rss
zarn=$build/zarn
peak_rss=$build/bench/peak_rss

bench_workdir
src=$work/src
export HOME=$work/home
mkdir -p "$src" "$HOME"

sample_jpegs "$src" "$files"
find "$src" -type f | LC_ALL=C sort >"$work/paths"

run_loop() {
  local p
  while IFS= read -r p; do exiftool -json "$p" >/dev/null; done <"$work/paths"
}
run_xargs2() { tr '\n' '\0' <"$work/paths" | xargs -0 -P2 -n1 exiftool -json >/dev/null; }
run_zarn_at() {
  rm -rf "$work/archive"
  if [[ $1 == unset ]]; then
    env -u ZARN_JOBS "$zarn" -source "$src" -destination "$work/archive/%YR/%mmmR" >"$work/out"
  else
    ZARN_JOBS=$1 "$zarn" -source "$src" -destination "$work/archive/%YR/%mmmR" >"$work/out"
  fi
  local copied
  copied=$(grep -c '^copy ' "$work/out" || true)
  [[ $copied == "$files" ]] || { echo "zarn (ZARN_JOBS=$1) copied $copied of $files files" >&2; exit 1; }
}

run_unset() { run_zarn_at unset; }
run_2() { run_zarn_at 2; }
run_4() { run_zarn_at 4; }
run_8() { run_zarn_at 8; }
kinds=(loop xargs2 unset 2 4 8)
bench_rotate "${kinds[@]}"

rm -rf "$work/archive"
ZARN_JOBS=8 "$peak_rss" "$work/rss" "$zarn" -source "$src" -destination "$work/archive/%YR/%mmmR" >/dev/null
read -r rss_kb _ <"$work/rss"

declare -A med
for which in "${kinds[@]}"; do med[$which]=$(median ${ms_of[$which]}); done

echo "$files JPEGs, real exiftool, medians of $rounds rounds ($(nproc) CPUs):"
for which in "${kinds[@]}"; do
  label=$which
  [[ $which == loop || $which == xargs2 ]] || label="ZARN_JOBS=$which"
  awk -v l="$label" -v m="${med[$which]}" -v n="$files" 'BEGIN {printf "  %-16s %7.0f ms  %5.1f ms per file\n", l, m, m / n}'
done
awk -v u="${med[unset]}" -v j2="${med[2]}" -v j4="${med[4]}" -v j8="${med[8]}" -v l="${med[loop]}" -v x="${med[xargs2]}" 'BEGIN {
  printf "ratio ZARN_JOBS=2 / sequential loop: %.2fx (target <= 0.62x)\n", j2 / l
  printf "ratio ZARN_JOBS=2 / xargs -P2: %.2fx (target <= 1.05x)\n", j2 / x
  printf "ratio ZARN_JOBS unset / sequential loop: %.2fx (target <= 1.05x)\n", u / l
  printf "ratio ZARN_JOBS=4 / sequential loop: %.2fx; ZARN_JOBS=8: %.2fx\n", j4 / l, j8 / l
}'
awk -v r="$rss_kb" 'BEGIN {printf "peak RSS of zarn at ZARN_JOBS=8: %.1f MB (target < 16 MB)\n", r / 1024}'
