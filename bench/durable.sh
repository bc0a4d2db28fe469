#!/usr/bin/env bash
# Durable copies of a camera card at the disk's speed, with the real exiftool.
# FILES camera-sized JPEGs of SIZE_MB each (default 200 of 10 MB, 2 GB), each
# dated by a DateTimeOriginal that exiftool reads (bench/sample_jpegs.py
# --dated), are copied into a fresh folder on the file system of the work
# directory (TMPDIR, default /tmp; it must be a disk's, not tmpfs) by, in a
# rotating order each round:
#   cp       `cp -r SRC DST && sync`: the reference, 1.00x (nothing is
#            flushed until the one sync at the end)
#   loop     bench/durable_copy.py: each file copied to a new file, flushed,
#            and its directory flushed, one file at a time
#   jobs2    zarn, ZARN_STAY_OPEN=1 ZARN_JOBS=2
#   stay     zarn, ZARN_STAY_OPEN=1
#   instant  zarn, ZARN_JOBS=2 with an exiftool stand-in that answers at once
#            without reading the file (bench/exiftool_standin.cc): zarn's
#            copying and flushing alone. With the page cache dropped the copy
#            reads each source from the disk itself, where the real exiftool
#            reading ahead has brought it into the cache first
#   cpfew    `cp -r SRC DST && sync` of the first EACH_FILES files (default
#            20; 0 leaves out this and the next)
#   each     zarn with nothing set (one exiftool per file) on those files
# Targets: jobs2 <= 1.2x cp, and jobs2 below loop. Then zarn's own peak RSS
# (VmHWM, bench/peak_rss; not its children's) copying the whole tree with
# ZARN_STAY_OPEN=1 ZARN_JOBS=8: target < 16 MB.
#
# Before every run the page cache is dropped (echo 3 >
# /proc/sys/vm/drop_caches, after a sync), so every command reads its source
# from the disk. Where that is not allowed (not root, a container that
# refuses it), or with CACHE=warm, the source is read once before the first
# round instead and stays cached for every command; the script says which at
# its start. Every command runs on 2 CPUs (taskset -c 0,1; BENCH_CPUS to
# change, empty for all).
#
#   bench/durable.sh                              # 200 x 10 MB, 5 rounds (about 3 minutes)
#   FILES=50 SIZE_MB=4 ROUNDS=3 EACH_FILES=10 bench/durable.sh
#   CACHE=warm bench/durable.sh                   # the flushes alone, no source read from the disk
set -euo pipefail

source "$(dirname "$0")/common.sh"
files=${FILES:-200}
size_mb=${SIZE_MB:-10}
rounds=${ROUNDS:-5}
each_files=${EACH_FILES:-20}
cache=${CACHE:-drop}
[[ $cache == drop || $cache == warm ]] || { echo "$bench_script: CACHE=$cache: want drop or warm" >&2; exit 2; }
((each_files <= files)) || each_files=$files

bench_needs exiftool libimage-exiftool-perl
bench_build zarn peak_rss exiftool_standin
zarn=$build/zarn
peak_rss=$build/bench/peak_rss
bench_pin_cpus

bench_workdir
fstype=$(df --output=fstype "$work" | tail -1)
case $fstype in
  tmpfs | ramfs) echo "$bench_script: $work is on $fstype, where a flush costs nothing; set TMPDIR to a directory on a disk" >&2; exit 1 ;;
esac
src=$work/src
few=$work/few
export HOME=$work/home
mkdir -p "$src" "$few" "$HOME" "$work/standin"
unset ZARN_JOBS ZARN_STAY_OPEN ZARN_VERIFY ZARN_TYPES ZARN_COMPANIONS ZARN_UNDATED ZARN_PROGRESS
cp "$build/bench/exiftool_standin" "$work/standin/exiftool"

sample_jpegs --dated "$src" "$files" "$((size_mb * 1000 * 1000))"
# The first EACH_FILES files in walk order, hard links into a tree of their own.
find "$src" -type f | LC_ALL=C sort | head -n "$each_files" | while IFS= read -r path; do
  mkdir -p "$few/$(basename "$(dirname "$path")")"
  ln "$path" "$few/$(basename "$(dirname "$path")")/"
done
bytes=$(du -sb "$src" | cut -f1)

if [[ $cache == drop ]] && bench_drop_caches; then
  cache="dropped before each run"
  bench_before_run() { rm -rf "$work/out-dir"; bench_drop_caches; }
else
  cache="warm: the source read once before the first round"
  cat "$src"/*/* >/dev/null
  bench_before_run() { rm -rf "$work/out-dir"; }
fi

# files_in DIR COUNT KIND: ends the script unless DIR holds COUNT files.
files_in() {
  local n
  n=$(find "$1" -type f | wc -l)
  [[ $n == "$2" ]] || { echo "$3 left $n of $2 files" >&2; exit 1; }
}

out=$work/out-dir
run_cp() { cp -r "$src" "$out" && sync; files_in "$out" "$files" cp; }
run_loop() { python3 "$root/bench/durable_copy.py" "$src" "$out"; files_in "$out" "$files" loop; }
run_jobs2() { zarn_copy jobs2 "$files" "$src" "$out" ZARN_STAY_OPEN=1 ZARN_JOBS=2; }
run_stay() { zarn_copy stay "$files" "$src" "$out" ZARN_STAY_OPEN=1; }
run_instant() { zarn_copy instant "$files" "$src" "$out" PATH="$work/standin:$PATH" ZARN_JOBS=2; }
run_cpfew() { cp -r "$few" "$out" && sync; files_in "$out" "$each_files" cpfew; }
run_each() { zarn_copy each "$each_files" "$few" "$out"; }

kinds=(cp loop jobs2 stay instant)
((each_files == 0)) || kinds+=(cpfew each)
echo "$files JPEGs of $size_mb MB ($((bytes / 1000000)) MB) to $fstype ($(df --output=source "$work" | tail -1)); page cache $cache; CPUs ${bench_cpus:-all}:"
bench_rotate "${kinds[@]}"

bench_before_run
ZARN_STAY_OPEN=1 ZARN_JOBS=8 pinned "$peak_rss" "$work/rss" "$zarn" -source "$src" -destination "$out/%YR/%mmmR" >"$work/out"
[[ $(grep -c '^copy ' "$work/out") == "$files" ]] || { echo "zarn (ZARN_JOBS=8) did not copy every file" >&2; exit 1; }
read -r rss_kb _ <"$work/rss"
rm -rf "$out"

declare -A med
for which in "${kinds[@]}"; do med[$which]=$(median ${ms_of[$which]}); done

echo "real exiftool $(exiftool -ver), medians of $rounds rounds ($(pinned nproc) CPUs), and the rounds' range:"
for which in "${kinds[@]}"; do
  n=$files
  [[ $which != cpfew && $which != each ]] || n=$each_files
  read -r low high < <(printf '%s\n' ${ms_of[$which]} | sort -n | sed -n '1h;${H;x;s/\n/ /;p}')
  awk -v w="$which" -v m="${med[$which]}" -v b="$bytes" -v n="$n" -v f="$files" -v lo="$low" -v hi="$high" 'BEGIN {
    printf "  %-8s %8.0f ms  %6.0f MB/s  %6.1f ms per file  (%.0f-%.0f ms)\n", w, m, b * n / f / m / 1000, m / n, lo, hi }'
done
awk -v c="${med[cp]}" -v l="${med[loop]}" -v j="${med[jobs2]}" -v s="${med[stay]}" -v i="${med[instant]}" 'BEGIN {
  printf "ratio cp -r && sync: 1.00x (the reference)\n"
  printf "ratio durable copy loop / cp -r && sync: %.2fx\n", l / c
  printf "ratio zarn ZARN_STAY_OPEN=1 ZARN_JOBS=2 / cp -r && sync: %.2fx (target <= 1.2x)\n", j / c
  printf "ratio zarn ZARN_STAY_OPEN=1 ZARN_JOBS=2 / durable copy loop: %.2fx (target < 1x)\n", j / l
  printf "ratio zarn ZARN_STAY_OPEN=1 / cp -r && sync: %.2fx (report)\n", s / c
  printf "ratio zarn ZARN_JOBS=2, exiftool answering at once / cp -r && sync: %.2fx (report)\n", i / c
}'
if ((each_files > 0)); then
  awk -v c="${med[cpfew]}" -v e="${med[each]}" -v n="$each_files" 'BEGIN {
    printf "ratio zarn, nothing set / cp -r && sync, on %d files: %.2fx (report)\n", n, e / c }'
fi
awk -v r="$rss_kb" 'BEGIN {printf "peak RSS of zarn, ZARN_STAY_OPEN=1 ZARN_JOBS=8: %.1f MB (target < 16 MB)\n", r / 1024}'
