#!/usr/bin/env bash
# ZARN_STAY_OPEN=1 against the floors it is held to, with the real exiftool.
# On 200 small JPEGs, in a rotating order each round:
#   batch      one `exiftool -r -json SRC` over all of them (the batch floor)
#   dry        a dry run with ZARN_STAY_OPEN=1; dry2 the same at ZARN_JOBS=2
#   copy       a copy run with ZARN_STAY_OPEN=1; each the same copy run with
#              one exiftool per file (ZARN_STAY_OPEN unset)
#   copy2      a copy run with ZARN_STAY_OPEN=1 ZARN_JOBS=2, every file and
#              directory flushed
#   exifcopy   exiftool's own copy by date, `exiftool -o DST/
#              '-Directory<DateTimeOriginal' -d DST/%Y/%m -r SRC`, which
#              flushes nothing (files without the tag land in DST/ itself)
# Targets: dry <= 1.3x batch, dry2 <= 0.8x batch, copy <= 0.1x each,
# copy2 <= 0.6x exifcopy. Then zarn's own peak RSS (not its children's) in
# the copy run with ZARN_STAY_OPEN=1 ZARN_JOBS=2, and that of one
# long-running exiftool fed zarn's commands for 5,000 files
# (bench/exiftool_hwm.py). Every command runs on 2 CPUs (taskset -c 0,1;
# BENCH_CPUS to change, empty for all). Camera-sized files copied durably
# are bench/durable.sh's.
#
#   bench/stay_open.sh                         # 200 files, 3 rounds (about 3 minutes)
#   FILES=100 ROUNDS=1 bench/stay_open.sh
set -euo pipefail

source "$(dirname "$0")/common.sh"
files=${FILES:-200}
rounds=${ROUNDS:-3}
commands=${COMMANDS:-5000}

bench_needs exiftool libimage-exiftool-perl
bench_build zarn peak_rss
zarn=$build/zarn
peak_rss=$build/bench/peak_rss
bench_pin_cpus

bench_workdir
src=$work/src
export HOME=$work/home
mkdir -p "$src" "$HOME"
unset ZARN_JOBS ZARN_STAY_OPEN

sample_jpegs "$src" "$files"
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
run_copy2() { ZARN_STAY_OPEN=1 ZARN_JOBS=2 zarn_run copy2 copy "$src" "$work/archive"; }
run_exifcopy() {
  exiftool -o "$work/archive/" '-Directory<DateTimeOriginal' -d "$work/archive/%Y/%m" -r "$src" >/dev/null 2>&1
  local copied
  copied=$(find "$work/archive" -type f | wc -l)
  [[ $copied == "$files" ]] || { echo "exiftool -o copied $copied of $files files" >&2; exit 1; }
}

bench_before_run() { rm -rf "$work/archive"; }

echo "$files small JPEGs, CPUs ${bench_cpus:-all}:"
bench_rotate batch dry dry2 copy each copy2 exifcopy

rm -rf "$work/archive"
ZARN_STAY_OPEN=1 ZARN_JOBS=2 pinned "$peak_rss" "$work/rss" "$zarn" -source "$src" -destination "$work/archive/%YR/%mmmR" >/dev/null
read -r zarn_rss_kb _ <"$work/rss"
read -r first_pass_kb last_kb ms_per_command < <(pinned python3 "$root/bench/exiftool_hwm.py" "$commands" "${paths[@]}")

declare -A med
kinds=(batch dry dry2 copy each copy2 exifcopy)
for which in "${kinds[@]}"; do med[$which]=$(median ${ms_of[$which]}); done

echo "real exiftool $(exiftool -ver), medians of $rounds rounds ($(pinned nproc) CPUs):"
for which in "${kinds[@]}"; do
  printf '  %-8s %8.0f ms\n' "$which" "${med[$which]}"
done
awk -v b="${med[batch]}" -v d="${med[dry]}" -v d2="${med[dry2]}" -v c="${med[copy]}" -v e="${med[each]}" \
    -v c2="${med[copy2]}" -v x="${med[exifcopy]}" 'BEGIN {
  printf "ratio dry run ZARN_STAY_OPEN=1 / exiftool -r -json: %.2fx (target <= 1.3x)\n", d / b
  printf "ratio dry run ZARN_STAY_OPEN=1 ZARN_JOBS=2 / exiftool -r -json: %.2fx (target <= 0.8x)\n", d2 / b
  printf "ratio copy ZARN_STAY_OPEN=1 / copy with one exiftool per file: %.3fx (target <= 0.1x)\n", c / e
  printf "ratio copy ZARN_STAY_OPEN=1 ZARN_JOBS=2 / exiftool -o by date: %.2fx (target <= 0.6x)\n", c2 / x
}'
awk -v r="$zarn_rss_kb" 'BEGIN {printf "peak RSS of zarn, ZARN_STAY_OPEN=1 ZARN_JOBS=2: %.1f MB (target < 16 MB)\n", r / 1024}'
awk -v a="$first_pass_kb" -v b="$last_kb" -v n="$files" -v c="$commands" -v m="$ms_per_command" 'BEGIN {
  printf "peak RSS of one exiftool -stay_open: %.1f MB after %d files, %.1f MB after %d (%.1f ms per file) (report)\n",
         a / 1024, n, b / 1024, c, m
}'
