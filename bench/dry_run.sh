#!/usr/bin/env bash
# How well a dry run with two long-running exiftools uses two CPUs: 2,000
# small JPEGs, the real exiftool, every command on the same two CPUs
# (bench_pin_cpus: BENCH_CPUS, default 0,1) so that a machine with more cores
# compares like one with two. In a rotating order each round:
#   batch   one `exiftool -json -r SRC` over all of them (one process, the reference)
#   halves  two `exiftool -json -r` at once, each over half the directories:
#           what two processes can do at best (report)
#   dry2    zarn -dry-run with ZARN_STAY_OPEN=1 ZARN_JOBS=2
# With BASELINE_REV set (a commit), that commit's zarn runs the same dry run
# in the rotation too (base2), and the ratio of the two is printed. With
# PAIR_CPUS set as well (two CPUs other than BENCH_CPUS), the two then also
# run at once, one on each pair (swapped each round), so that whatever slows
# the machine slows both alike: the median of those rounds' ratios is the
# steadier figure on a machine shared with other work.
#
#   bench/dry_run.sh                             # 2,000 files, 6 rounds (about 5 minutes)
#   FILES=500 ROUNDS=3 BASELINE_REV=main bench/dry_run.sh
#   BASELINE_REV=main PAIR_CPUS=2,3 bench/dry_run.sh
set -euo pipefail

source "$(dirname "$0")/common.sh"
files=${FILES:-2000}
rounds=${ROUNDS:-6}

bench_needs exiftool libimage-exiftool-perl
bench_pin_cpus
bench_build zarn
zarn=$build/zarn

bench_workdir
src=$work/src
export HOME=$work/home
mkdir -p "$src" "$HOME"
unset ZARN_JOBS ZARN_STAY_OPEN ZARN_TYPES ZARN_COMPANIONS ZARN_PROGRESS

baseline=
[[ -z ${BASELINE_REV:-} ]] || bench_baseline "$BASELINE_REV"

sample_jpegs "$src" "$files"  # four directories, card0 to card3

# dry_run ZARN [NAME]: one dry run, checked to have handled every file; NAME
# keeps its output apart from a run at the same time.
dry_run() {
  local out=$work/out${2:+-$2}
  ZARN_STAY_OPEN=1 ZARN_JOBS=2 "$1" -source "$src" -destination "$work/archive/%YR/%mmmR" -dry-run >"$out"
  local handled
  handled=$(grep -c '^\[dryrun\] copy ' "$out" || true)
  [[ $handled == "$files" ]] || { echo "zarn handled $handled of $files files" >&2; exit 1; }
}

run_batch() { exiftool -json -r "$src" >/dev/null 2>&1; }
run_halves() {
  exiftool -json -r "$src/card0" "$src/card1" >/dev/null 2>&1 &
  exiftool -json -r "$src/card2" "$src/card3" >/dev/null 2>&1
  wait
}
run_dry2() { dry_run "$zarn"; }
run_base2() { dry_run "$baseline"; }

kinds=(batch halves dry2)
[[ -z $baseline ]] || kinds+=(base2)
bench_rotate "${kinds[@]}"

declare -A med
for which in "${kinds[@]}"; do med[$which]=$(median ${ms_of[$which]}); done
echo "$files small JPEGs, real exiftool $(exiftool -ver), CPUs ${bench_cpus:-all}, medians of $rounds rounds:"
for which in "${kinds[@]}"; do
  printf '  %-6s %8.0f ms\n' "$which" "${med[$which]}"
done
awk -v b="${med[batch]}" -v h="${med[halves]}" -v d="${med[dry2]}" 'BEGIN {
  printf "ratio dry run ZARN_STAY_OPEN=1 ZARN_JOBS=2 / exiftool -json -r: %.2fx (target <= 0.7x)\n", d / b
  printf "ratio two exiftool -json -r over halves / one over all: %.2fx (report)\n", h / b
}'
if [[ -n $baseline ]]; then
  awk -v d="${med[dry2]}" -v b="${med[base2]}" -v rev="$BASELINE_REV" \
    'BEGIN {printf "ratio dry run / the same at %s: %.2fx (%.0f ms against %.0f ms)\n", rev, d / b, d, b}'
fi

[[ -n $baseline && -n ${PAIR_CPUS:-} && -n $bench_cpus ]] || exit 0
taskset -c "$PAIR_CPUS" true 2>/dev/null || { echo "$bench_script: cannot run on CPUs $PAIR_CPUS (PAIR_CPUS)" >&2; exit 1; }
# on_cpus CPUS COMMAND...: the command (a function too) in a subshell on CPUS.
on_cpus() { (taskset -cp "$1" "$BASHPID" >/dev/null && shift && "$@"); }
ratios=()
for ((i = 0; i < rounds; i++)); do
  mine=$bench_cpus theirs=$PAIR_CPUS
  if ((i % 2)); then mine=$PAIR_CPUS theirs=$bench_cpus; fi
  on_cpus "$theirs" timed_ms dry_run "$baseline" base >"$work/base-ms" &
  ms=$(on_cpus "$mine" timed_ms dry_run "$zarn" new)
  wait $!
  base_ms=$(<"$work/base-ms")
  ratios+=("$(awk -v d="$ms" -v b="$base_ms" 'BEGIN {printf "%.3f", d / b}')")
  printf '  at once %d: dry2 %d ms on CPUs %s, base2 %d ms on CPUs %s\n' "$((i + 1))" "$ms" "$mine" "$base_ms" "$theirs"
done
awk -v m="$(median "${ratios[@]}")" -v rev="$BASELINE_REV" -v all="$(printf '%s\n' "${ratios[@]}" | sort -n | tr '\n' ' ')" \
  'BEGIN {printf "ratio dry run / the same at %s, run at once: %.2fx (median of %s)\n", rev, m, all}'
