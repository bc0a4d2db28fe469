#!/usr/bin/env bash
# What ZARN_JOURNAL saves a rerun over an archive that already holds every
# file, and what it costs a first import, with the real exiftool: FILES
# (default 10,000) small JPEGs (bench/sample_jpegs.py), every command on the
# same two CPUs (bench_pin_cpus: BENCH_CPUS, default 0,1). The archive and
# its journal are made once by a first import with the journal; before each
# rerun the journal is put back as that import left it, so every rerun reads
# the same journal. In a rotating order each round:
#   find      `find SRC ARCHIVE -printf '%p %s %T@\n'`: a stat of every file
#             of the source and the archive (the floor of any rerun)
#   journal   a rerun with ZARN_JOURNAL, nothing else set: every file found
#             by the journal, neither opened nor handed to exiftool
#   journal2  the same with ZARN_STAY_OPEN=1 ZARN_JOBS=2
#   full2     the same rerun without the journal, ZARN_STAY_OPEN=1
#             ZARN_JOBS=2: every file read by exiftool and compared with its
#             copy, what a rerun does without it (report; one exiftool per
#             file, ZARN_STAY_OPEN unset, would take some 0.1 s a file)
# Then, in another rotation (IMPORT_ROUNDS, default ROUNDS), first imports
# into a fresh archive with ZARN_STAY_OPEN=1 ZARN_JOBS=2:
#   import    without the journal
#   importj   with ZARN_JOURNAL, a new journal each time
#   importd, importdj   the same over as many files padded to sizes of their
#             own (sample_jpegs --distinct-sizes), as a camera's photos are:
#             the sample files share six sizes, so that with the journal
#             each file after the first of its size is hashed, and so is the
#             copy of the one before it, to find it is no duplicate
# Targets: journal and journal2 <= 2x find, importj and importdj <= 1.05x
# import and importd.
#
#   bench/journal_rerun.sh                     # 10,000 files, 3 rounds (about 12 minutes)
#   FILES=2000 ROUNDS=5 bench/journal_rerun.sh
#   IMPORT_ROUNDS=0 bench/journal_rerun.sh     # the reruns alone
set -euo pipefail

source "$(dirname "$0")/common.sh"
files=${FILES:-10000}
rounds=${ROUNDS:-3}
import_rounds=${IMPORT_ROUNDS:-$rounds}

bench_needs exiftool libimage-exiftool-perl
bench_pin_cpus
bench_build zarn
zarn=$build/zarn

bench_workdir
src=$work/src
archive=$work/archive
journal=$work/journal.jsonl
export HOME=$work/home
mkdir -p "$src" "$HOME"
unset ZARN_JOBS ZARN_STAY_OPEN ZARN_TYPES ZARN_COMPANIONS ZARN_PROGRESS ZARN_VERIFY ZARN_JOURNAL

sample_jpegs "$src" "$files"  # four directories, card0 to card3
((import_rounds == 0)) || sample_jpegs --distinct-sizes "$work/distinct" "$files"

# zarn_in KIND LINE FROM ARCHIVE [VARIABLE=VALUE]...: one run of $zarn from
# FROM into ARCHIVE/%YR/%mmmR with the variables set, checked to have
# printed LINE (a pattern) for every file and nothing else.
zarn_in() {
  local kind=$1 line=$2 from=$3 into=$4
  shift 4
  env "$@" "$zarn" -source "$from" -destination "$into/%YR/%mmmR" >"$work/out-$kind" 2>"$work/err-$kind"
  local handled lines
  handled=$(grep -c "$line" "$work/out-$kind" || true)
  lines=$(cat "$work/out-$kind" "$work/err-$kind" | wc -l)
  [[ $handled == "$files" && $lines == "$files" ]] ||
    { echo "zarn ($kind): $handled of $files files as expected in $lines lines" >&2; head -3 "$work/err-$kind" >&2; exit 1; }
}

# The archive and journal every rerun starts from.
zarn_in first '^copy ' "$src" "$archive" ZARN_JOURNAL="$journal" ZARN_STAY_OPEN=1 ZARN_JOBS=2
cp "$journal" "$work/journal.first"
records=$(wc -l <"$journal")

there='^skipping .*, file .* already exists$'
run_find() {
  find "$src" "$archive" -printf '%p %s %T@\n' >"$work/out-find"
  local stated
  stated=$(wc -l <"$work/out-find")
  # Every file and directory of both trees.
  ((stated > 2 * files)) || { echo "find listed $stated paths for $files files" >&2; exit 1; }
}
run_journal() { zarn_in journal "$there" "$src" "$archive" ZARN_JOURNAL="$journal"; }
run_journal2() { zarn_in journal2 "$there" "$src" "$archive" ZARN_JOURNAL="$journal" ZARN_STAY_OPEN=1 ZARN_JOBS=2; }
run_full2() { zarn_in full2 "$there" "$src" "$archive" ZARN_STAY_OPEN=1 ZARN_JOBS=2; }
# import_from KIND FROM [VARIABLE=VALUE]...: a first import into a fresh archive.
import_from() {
  local kind=$1 from=$2
  shift 2
  zarn_in "$kind" '^copy ' "$from" "$work/fresh" ZARN_STAY_OPEN=1 ZARN_JOBS=2 "$@"
}
run_import() { import_from import "$src"; }
run_importj() { import_from importj "$src" ZARN_JOURNAL="$work/fresh.jsonl"; }
run_importd() { import_from importd "$work/distinct"; }
run_importdj() { import_from importdj "$work/distinct" ZARN_JOURNAL="$work/fresh.jsonl"; }

bench_before_run() {
  cp "$work/journal.first" "$journal"
  rm -rf "$work/fresh" "$work/fresh.jsonl"
}

echo "$files small JPEGs, journal of $records records, CPUs ${bench_cpus:-all}:"
bench_rotate find journal journal2 full2
kinds=(find journal journal2 full2)
if ((import_rounds > 0)); then
  rounds=$import_rounds bench_rotate import importj importd importdj
  kinds+=(import importj importd importdj)
fi

# The reruns must have been served by the journal: one more under strace
# opens no JPEG (source or copy) and starts no exiftool, where a dry run
# without it over a few others does both.
if command -v strace >/dev/null; then
  # traced TRACE ZARN_ARGUMENT...: $zarn under strace; prints how many JPEGs
  # it opened and how many exiftools it started.
  traced() {
    local trace=$1
    shift
    pinned strace -f -qq -e trace=openat,execve -o "$trace" "$zarn" "$@" >/dev/null
    echo "$(grep -c 'openat(.*IMG_[0-9]*\.JPG"' "$trace" || true) $(grep -c 'execve(.*exiftool' "$trace" || true)"
  }
  sample_jpegs "$work/few" 4
  read -r opened started < <(traced "$work/trace-few" -source "$work/few" -destination "$work/few-archive" -dry-run)
  ((opened > 0 && started > 0)) || { echo "strace saw $opened JPEGs opened and $started exiftools without the journal" >&2; exit 1; }
  cp "$work/journal.first" "$journal"
  read -r opened started < <(ZARN_JOURNAL=$journal traced "$work/trace" -source "$src" -destination "$archive/%YR/%mmmR")
  ((opened == 0 && started == 0)) ||
    { echo "the rerun with the journal opened $opened JPEGs and started $started exiftools" >&2; exit 1; }
  echo "rerun with the journal under strace: no JPEG opened, no exiftool started"
fi

declare -A med
# shellcheck disable=SC2086 # the times of a kind, one word each
for which in "${kinds[@]}"; do med[$which]=$(median ${ms_of[$which]}); done
echo "real exiftool $(exiftool -ver), medians of $rounds rounds (imports: $import_rounds), CPUs ${bench_cpus:-all}:"
for which in "${kinds[@]}"; do
  printf '  %-8s %8.0f ms\n' "$which" "${med[$which]}"
done
awk -v f="${med[find]}" -v j="${med[journal]}" -v j2="${med[journal2]}" -v u="${med[full2]}" 'BEGIN {
  printf "ratio rerun with the journal / find -printf: %.2fx (target <= 2x)\n", j / f
  printf "ratio rerun with the journal, ZARN_STAY_OPEN=1 ZARN_JOBS=2 / find -printf: %.2fx (target <= 2x)\n", j2 / f
  printf "ratio rerun without the journal, ZARN_STAY_OPEN=1 ZARN_JOBS=2 / find -printf: %.1fx (report)\n", u / f
  printf "ratio rerun with the journal / without, ZARN_STAY_OPEN=1 ZARN_JOBS=2: %.3fx (report)\n", j2 / u
}'
if ((import_rounds > 0)); then
  awk -v i="${med[import]}" -v ij="${med[importj]}" -v d="${med[importd]}" -v dj="${med[importdj]}" 'BEGIN {
    printf "ratio first import with the journal / without, ZARN_STAY_OPEN=1 ZARN_JOBS=2: %.3fx (target <= 1.05x)\n", ij / i
    printf "the same, files of sizes of their own: %.3fx (target <= 1.05x)\n", dj / d
  }'
fi
