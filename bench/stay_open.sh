#!/usr/bin/env bash
# ZARN_STAY_OPEN=1 against the floors it is held to, with the real exiftool.
# On 200 small JPEGs, in a rotating order each round:
#   batch      one `exiftool -r -json SRC` over all of them (the batch floor)
#   dry        a dry run with ZARN_STAY_OPEN=1; dry2 the same at ZARN_JOBS=2
#   copy       a copy run with ZARN_STAY_OPEN=1; each the same copy run with
#              one exiftool per file (ZARN_STAY_OPEN unset)
# On 200 camera-sized JPEGs (about 4 MB each, made here), alternating:
#   big        a copy run with ZARN_STAY_OPEN=1 ZARN_JOBS=2
#   floor      bench/durable_copy.py (Python): each file copied to a new file,
#              flushed, and its directory flushed (the durability floor)
#   instant    the big run with one process per file of an exiftool stand-in
#              that answers at once (bench/exiftool_standin.cc): zarn's
#              copying alone, the most that hiding the reads can reach
# Then zarn's own peak RSS (not its children's) in the copy run with
# ZARN_STAY_OPEN=1 ZARN_JOBS=2, and that of one long-running exiftool fed
# zarn's commands for 5,000 files (bench/exiftool_hwm.py).
#
#   bench/stay_open.sh                         # 200 files, 3 rounds (about 5 minutes)
#   FILES=100 ROUNDS=1 BIG_MB=2 bench/stay_open.sh
set -euo pipefail

source "$(dirname "$0")/common.sh"
files=${FILES:-200}
rounds=${ROUNDS:-3}
big_mb=${BIG_MB:-4}
commands=${COMMANDS:-5000}

bench_needs exiftool libimage-exiftool-perl
bench_build zarn peak_rss exiftool_standin
zarn=$build/zarn
peak_rss=$build/bench/peak_rss

bench_workdir
src=$work/src
big=$work/big
export HOME=$work/home
mkdir -p "$src" "$big" "$HOME" "$work/standin"
unset ZARN_JOBS ZARN_STAY_OPEN
cp "$build/bench/exiftool_standin" "$work/standin/exiftool"

sample_jpegs "$src" "$files"
sample_jpegs "$big" "$files" "$((big_mb * 1000 * 1000))"
mapfile -t paths < <(find "$src" -type f | LC_ALL=C sort)

# zarn_run KIND EXPECTED_LINE SRC ARCHIVE [OPTION]...: one zarn run into a
# fresh archive, checked to have handled every file.
zarn_run() {
  local kind=$1 line=$2 from=$3 archive=$4
  shift 4
  rm -rf "$archive"
  "$zarn" -source "$from" -destination "$archive/%YR/%mmmR" "$@" >"$work/out"
  local handled
  handled=$(grep -c "^$line " "$work/out" || true)
  [[ $handled == "$files" ]] || { echo "zarn ($kind) handled $handled of $files files" >&2; exit 1; }
}

run_batch() { exiftool -r -json "$src" >/dev/null 2>&1; }
run_dry() { ZARN_STAY_OPEN=1 zarn_run dry '\[dryrun\] copy' "$src" "$work/archive" -dry-run; }
run_dry2() { ZARN_STAY_OPEN=1 ZARN_JOBS=2 zarn_run dry2 '\[dryrun\] copy' "$src" "$work/archive" -dry-run; }
run_copy() { ZARN_STAY_OPEN=1 zarn_run copy copy "$src" "$work/archive"; }
run_each() { zarn_run each copy "$src" "$work/archive"; }
run_big() { ZARN_STAY_OPEN=1 ZARN_JOBS=2 zarn_run big copy "$big" "$work/big-archive"; }
run_instant() { PATH=$work/standin:$PATH ZARN_JOBS=2 zarn_run instant copy "$big" "$work/big-archive"; }
run_floor() {
  rm -rf "$work/big-floor"
  python3 "$root/bench/durable_copy.py" "$big" "$work/big-floor"
}

bench_before_run() { rm -rf "$work/archive" "$work/big-archive" "$work/big-floor"; }

echo "$files small JPEGs:"
bench_rotate batch dry dry2 copy each
echo "$files JPEGs of $big_mb MB:"
bench_rotate big floor instant
rm -rf "$work/big-archive" "$work/big-floor"

rm -rf "$work/archive"
ZARN_STAY_OPEN=1 ZARN_JOBS=2 "$peak_rss" "$work/rss" "$zarn" -source "$src" -destination "$work/archive/%YR/%mmmR" >/dev/null
read -r zarn_rss_kb _ <"$work/rss"
read -r first_pass_kb last_kb ms_per_command < <(python3 "$root/bench/exiftool_hwm.py" "$commands" "${paths[@]}")

declare -A med
kinds=(batch dry dry2 copy each big floor instant)
for which in "${kinds[@]}"; do med[$which]=$(median ${ms_of[$which]}); done

echo "real exiftool $(exiftool -ver), medians of $rounds rounds ($(nproc) CPUs):"
for which in "${kinds[@]}"; do
  printf '  %-6s %8.0f ms\n' "$which" "${med[$which]}"
done
awk -v b="${med[batch]}" -v d="${med[dry]}" -v d2="${med[dry2]}" -v c="${med[copy]}" -v e="${med[each]}" \
    -v g="${med[big]}" -v f="${med[floor]}" -v i="${med[instant]}" 'BEGIN {
  printf "ratio dry run ZARN_STAY_OPEN=1 / exiftool -r -json: %.2fx (target <= 1.3x)\n", d / b
  printf "ratio dry run ZARN_STAY_OPEN=1 ZARN_JOBS=2 / exiftool -r -json: %.2fx (target <= 0.8x)\n", d2 / b
  printf "ratio copy ZARN_STAY_OPEN=1 / copy with one exiftool per file: %.3fx (target <= 0.1x)\n", c / e
  printf "ratio copy of large JPEGs ZARN_STAY_OPEN=1 ZARN_JOBS=2 / durable copy loop: %.2fx (target <= 1.3x)\n", g / f
  printf "ratio the same / its copying alone (answers at once): %.2fx; copying alone / durable copy loop: %.2fx (report)\n", g / i, i / f
}'
awk -v r="$zarn_rss_kb" 'BEGIN {printf "peak RSS of zarn, ZARN_STAY_OPEN=1 ZARN_JOBS=2: %.1f MB (target < 16 MB)\n", r / 1024}'
awk -v a="$first_pass_kb" -v b="$last_kb" -v n="$files" -v c="$commands" -v m="$ms_per_command" 'BEGIN {
  printf "peak RSS of one exiftool -stay_open: %.1f MB after %d files, %.1f MB after %d (%.1f ms per file) (report)\n",
         a / 1024, n, b / 1024, c, m
}'
