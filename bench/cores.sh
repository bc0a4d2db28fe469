#!/usr/bin/env bash
# How close zarn comes to exiftool itself on 2, 4 and 8 CPUs: 2,000 small
# JPEGs, the real exiftool, both sides of each pair pinned to the same N CPUs.
# For each N of CORES (default "2 4 8"), in each round, in turn (the first
# starting one round, the second the next):
#   xargsN    find SRC -type f | xargs -P N -n $((FILES / N)) exiftool -json:
#             N exiftools, each reading its share in one batch (the reference)
#   dryN      zarn -dry-run with ZARN_STAY_OPEN=1 ZARN_JOBS=N
# and at 8 CPUs also
#   exifcopy  exiftool's own copy by date split the same way, xargs -P8
#             -n $((FILES / 8)) exiftool -o DST/ '-Directory<DateTimeOriginal'
#             -d DST/%Y/%m, which flushes nothing (the reference)
#   copy8     a copy with ZARN_STAY_OPEN=1 ZARN_JOBS=8, every file and
#             directory flushed
# A ratio is the median of the rounds' own ratios, each taken from runs one
# after the other, so that a machine whose speed drifts slows them alike.
# With BASELINE_REV set (a commit), that commit's zarn runs the same dry runs
# and copy in each round too (baseN, basecopy8), against the same reference.
# Targets: dryN <= 1.1x xargsN at every N, copy8 <= 1.0x exifcopy; zarn's own
# peak RSS (not its children's) in the copy at ZARN_JOBS=8 < 16 MB.
# The CPUs of each N: CPUS_2 (default 0,1), CPUS_4 (0-3), CPUS_8 (0-7); each
# must hold N CPUs. The copies go to the file system of TMPDIR.
#
#   bench/cores.sh                                   # 2,000 files, 6 rounds (about 4 minutes)
#   CPUS_2=8,9 CPUS_4=8-11 CPUS_8=7-14 ROUNDS=10 bench/cores.sh
#   CORES=8 FILES=400 ROUNDS=3 BASELINE_REV=main bench/cores.sh
set -euo pipefail

source "$(dirname "$0")/common.sh"
files=${FILES:-2000}
rounds=${ROUNDS:-6}
read -r -a cores <<<"${CORES:-2 4 8}"

bench_needs exiftool libimage-exiftool-perl taskset util-linux
bench_build zarn peak_rss
zarn=$build/zarn
peak_rss=$build/bench/peak_rss

declare -A cpus_of=([2]=${CPUS_2:-0,1} [4]=${CPUS_4:-0-3} [8]=${CPUS_8:-0-7})
for n in "${cores[@]}"; do
  [[ -n ${cpus_of[$n]:-} ]] || { echo "$bench_script: no CPUs for N=$n (CORES holds 2, 4 or 8)" >&2; exit 1; }
  got=$(taskset -c "${cpus_of[$n]}" nproc 2>/dev/null) || { echo "$bench_script: cannot run on CPUs ${cpus_of[$n]}" >&2; exit 1; }
  [[ $got == "$n" ]] || { echo "$bench_script: CPUs ${cpus_of[$n]} are $got, not $n (CPUS_$n)" >&2; exit 1; }
done

bench_workdir
src=$work/src
dated=$work/dated
export HOME=$work/home
mkdir -p "$src" "$dated" "$HOME"
unset ZARN_JOBS ZARN_STAY_OPEN ZARN_TYPES ZARN_COMPANIONS ZARN_PROGRESS ZARN_VERIFY

baseline=
[[ -z ${BASELINE_REV:-} ]] || bench_baseline "$BASELINE_REV"

sample_jpegs "$src" "$files"           # the dry runs: every sample JPEG
sample_jpegs --dated "$dated" "$files"  # the copies: each filed by its DateTimeOriginal
find "$src" -type f >"$work/src-list"
find "$dated" -type f >"$work/dated-list"

# on N COMMAND...: the command (a function too) in a subshell on N's CPUs,
# printing its wall time in milliseconds.
on() { (taskset -cp "${cpus_of[$1]}" "$BASHPID" >/dev/null && shift && timed_ms "$@"); }

run_xargs() { xargs -P "$1" -n $((files / $1)) -a "$work/src-list" exiftool -json >/dev/null 2>&1; }
# run_dry N [ZARN]: a dry run at ZARN_JOBS=N of $zarn, or of ZARN.
run_dry() {
  ZARN_STAY_OPEN=1 ZARN_JOBS=$1 "${2:-$zarn}" -source "$src" -destination "$work/archive/%YR/%mmmR" -dry-run >"$work/out"
  local handled
  handled=$(grep -c '^\[dryrun\] copy ' "$work/out" || true)
  [[ $handled == "$files" ]] || { echo "zarn handled $handled of $files files" >&2; exit 1; }
}
run_exifcopy() {
  xargs -P 8 -n $((files / 8)) -a "$work/dated-list" \
    exiftool -o "$work/archive/" '-Directory<DateTimeOriginal' -d "$work/archive/%Y/%m" >/dev/null 2>&1
  local copied
  copied=$(find "$work/archive" -type f | wc -l)
  [[ $copied == "$files" ]] || { echo "exiftool -o copied $copied of $files files" >&2; exit 1; }
}
# run_copy [ZARN]: a copy at ZARN_JOBS=8 of $zarn, or of ZARN.
run_copy() { zarn=${1:-$zarn} ZARN_STAY_OPEN=1 zarn_copy copy8 "$files" "$dated" "$work/archive" ZARN_JOBS=8; }

# rounds_of N REFERENCE NAME COMMAND [NAME COMMAND]...: $rounds rounds of the
# reference command and the others, each round starting one further along;
# sets ms_of[NAME-ref], ms_of[NAME] and ratios_of[NAME] (NAME's time / the
# reference's in the same round, one per round) for each NAME.
declare -A ratios_of
rounds_of() {
  local n=$1 reference=$2 i k which ms
  shift 2
  local names=(ref) commands=("$reference")
  while (($# >= 2)); do names+=("$1"); commands+=("$2"); shift 2; done
  for ((i = 0; i < rounds; i++)); do
    declare -A this=()
    for ((k = 0; k < ${#names[@]}; k++)); do
      which=$(((i + k) % ${#names[@]}))
      rm -rf "$work/archive"
      sync
      ms=$(on "$n" ${commands[which]})
      this[${names[which]}]=$ms
    done
    for ((k = 1; k < ${#names[@]}; k++)); do
      ms_of[${names[k]}-ref]+="${this[ref]} "
      ms_of[${names[k]}]+="${this[${names[k]}]} "
      ratios_of[${names[k]}]+="$(awk -v a="${this[${names[k]}]}" -v b="${this[ref]}" 'BEGIN {printf "%.3f", a / b}') "
      printf '  round %d %-9s %6d ms, its reference %6d ms (CPUs %s)\n' "$((i + 1))" "${names[k]}" \
        "${this[${names[k]}]}" "${this[ref]}" "${cpus_of[$n]}"
    done
  done
}

echo "$files small JPEGs, real exiftool $(exiftool -ver), $rounds rounds:"
for n in "${cores[@]}"; do
  if [[ -n $baseline ]]; then
    rounds_of "$n" "run_xargs $n" "dry$n" "run_dry $n" "base$n" "run_dry $n $baseline"
  else
    rounds_of "$n" "run_xargs $n" "dry$n" "run_dry $n"
  fi
done
copying=false
for n in "${cores[@]}"; do [[ $n != 8 ]] || copying=true; done
if $copying; then
  if [[ -n $baseline ]]; then
    rounds_of 8 run_exifcopy copy8 run_copy basecopy8 "run_copy $baseline"
  else
    rounds_of 8 run_exifcopy copy8 run_copy
  fi
  rm -rf "$work/archive"
  ZARN_STAY_OPEN=1 ZARN_JOBS=8 taskset -c "${cpus_of[8]}" "$peak_rss" "$work/rss" \
    "$zarn" -source "$dated" -destination "$work/archive/%YR/%mmmR" >/dev/null
  read -r zarn_rss_kb _ <"$work/rss"
fi

# report NAME TEXT TARGET
report() {
  local sorted
  sorted=$(printf '%s\n' ${ratios_of[$1]} | sort -n | tr '\n' ' ')
  awk -v r="$(median ${ratios_of[$1]})" -v m="$(median ${ms_of[$1]})" -v b="$(median ${ms_of[$1-ref]})" \
      -v text="$2" -v target="$3" -v all="$sorted" \
    'BEGIN {printf "ratio %s: %.2fx (target %s; medians %.0f vs %.0f ms; rounds %s)\n", text, r, target, m, b, all}'
}
for n in "${cores[@]}"; do
  report "dry$n" "dry run ZARN_STAY_OPEN=1 ZARN_JOBS=$n / xargs -P$n exiftool -json, CPUs ${cpus_of[$n]}" "<= 1.1x"
  [[ -z $baseline ]] || report "base$n" "the same at $BASELINE_REV / xargs -P$n exiftool -json" report
done
if $copying; then
  report copy8 "copy ZARN_STAY_OPEN=1 ZARN_JOBS=8 / xargs -P8 exiftool -o by date, CPUs ${cpus_of[8]}" "<= 1.0x"
  [[ -z $baseline ]] || report basecopy8 "the same at $BASELINE_REV / xargs -P8 exiftool -o by date" report
  awk -v r="$zarn_rss_kb" 'BEGIN {printf "peak RSS of zarn, copy at ZARN_JOBS=8: %.1f MB (target < 16 MB)\n", r / 1024}'
fi
