#!/usr/bin/env bash
# What the status line costs: 2,000 small JPEGs filed with a compiled stand-in
# exiftool (as in run_standin.sh), standard error on a pseudo-terminal that is
# drained as a terminal emulator would, standard output to a file, with the
# line shown (ZARN_PROGRESS unset, the count ahead of the walk included)
# against ZARN_PROGRESS=0; with standard error on a file, unset against 0
# (nothing should differ there: no line, no count); and one 2 GiB file copied
# with the line shown against ZARN_PROGRESS=0 (the copy tells the line of
# every chunk). With BASELINE_REV, the 2,000 files with the line shown are
# also filed by the zarn of that commit, in the same rotation: what the count
# ahead and the time left cost against a line without them. Prints the
# ratios. With PAIR_CPUS set as well (two CPUs other than BENCH_CPUS), each
# pair of kinds compared also runs at once, one on each pair of CPUs (swapped
# each round), so that whatever else slows the machine slows both alike; the
# median of those rounds' ratios is printed after the rest.
#
#   bench/progress.sh                 # 2,000 files, 5 rounds, a 2 GiB copy
#   FILES=500 ROUNDS=9 bench/progress.sh
#   BASELINE_REV=6c04ae2 bench/progress.sh
#   BASELINE_REV=6c04ae2 BENCH_CPUS=2,3 PAIR_CPUS=4,5 bench/progress.sh
#   LARGE_MB=0 bench/progress.sh      # no large copy
#   LARGE_DIR=/dev/shm bench/progress.sh   # the large file and its copy in memory:
#                                          # the line's cost without the disk's spread
# Every run is on CPUs 0 and 1 (BENCH_CPUS to change, see common.sh).
set -euo pipefail

source "$(dirname "$0")/common.sh"
files=${FILES:-2000}
rounds=${ROUNDS:-5}
large_mb=${LARGE_MB:-2048}

bench_build zarn exiftool_standin
zarn=$build/zarn
bench_pin_cpus
bench_workdir
mkdir -p "$work/bin"
cp "$build/bench/exiftool_standin" "$work/bin/exiftool"
export PATH="$work/bin:$PATH"
export TERM=xterm-256color
if [[ -n ${BASELINE_REV:-} ]]; then
  bench_baseline "$BASELINE_REV"
fi

tiny_jpegs "$work/src" "$files"
large=$work/large
if [[ -n ${LARGE_DIR:-} ]]; then
  large=$(mktemp -d "$LARGE_DIR/zarn-bench-progress.XXXXXX")
  bench_on_exit() { rm -rf "$large"; [[ -z ${baseline:-} ]] || git -C "$root" worktree remove --force "$work/baseline-src" 2>/dev/null; }
fi
if ((large_mb > 0)); then
  mkdir -p "$large/src"
  # A JPEG's first bytes, then zeros: sparse, so quick to make; every byte is copied.
  python3 -c 'import sys; f = open(sys.argv[1], "wb"); f.write(b"\xff\xd8\xff\xe0"); f.truncate(int(sys.argv[2]) << 20)' \
    "$large/src/VID_0001.JPG" "$large_mb"
fi
sync

# pty_run KIND SRC: a run of SRC into its own archive, standard error on a pseudo-terminal.
pty_run() { python3 "$root/bench/in_pty.py" "${zarn_under_test:-$zarn}" -source "$2" -destination "$work/dst-$1/%YR/%mmmR" >"$work/out-$1"; }
run_shown() { pty_run shown "$work/src"; }
run_hidden() { ZARN_PROGRESS=0 pty_run hidden "$work/src"; }
run_before() { zarn_under_test=$baseline pty_run before "$work/src"; }
run_logunset() { "$zarn" -source "$work/src" -destination "$work/dst-logunset/%YR/%mmmR" >"$work/out-logunset" 2>"$work/err"; }
run_logzero() { ZARN_PROGRESS=0 "$zarn" -source "$work/src" -destination "$work/dst-logzero/%YR/%mmmR" >"$work/out-logzero" 2>"$work/err"; }
# large_run KIND: the large file into an archive of its own beside it.
large_run() { python3 "$root/bench/in_pty.py" "$zarn" -source "$large/src" -destination "$large/dst-$1/%YR" >"$work/out-$1"; }
run_largeshown() { large_run largeshown; }
run_largehidden() { ZARN_PROGRESS=0 large_run largehidden; }
bench_before_run() { rm -rf "$work"/dst-* "$large"/dst-*; }

kinds=(shown hidden logunset logzero)
[[ -z ${BASELINE_REV:-} ]] || kinds+=(before)
bench_rotate "${kinds[@]}"
if ((large_mb > 0)); then
  bench_rotate largeshown largehidden
fi

ms() { median ${ms_of[$1]}; }
echo "$files small JPEGs, stand-in exiftool, medians of $rounds rounds:"
awk -v a="$(ms shown)" -v b="$(ms hidden)" -v c="$(ms logunset)" -v d="$(ms logzero)" 'BEGIN {
  printf "  terminal, line shown        %7.0f ms\n", a
  printf "  terminal, ZARN_PROGRESS=0   %7.0f ms\n", b
  printf "  log, unset                  %7.0f ms\n", c
  printf "  log, ZARN_PROGRESS=0        %7.0f ms\n", d
  printf "ratio line shown / not shown on a terminal: %.3fx (target <= 1.02)\n", a / b
  printf "ratio unset / ZARN_PROGRESS=0 off a terminal: %.3fx\n", c / d
}'
if [[ -n ${BASELINE_REV:-} ]]; then
  awk -v a="$(ms shown)" -v e="$(ms before)" -v rev="$BASELINE_REV" 'BEGIN {
    printf "  terminal, line shown at %s %7.0f ms\n", rev, e
    printf "ratio line shown / line shown at %s: %.3fx (target <= 1.02)\n", rev, a / e
  }'
fi
if ((large_mb > 0)); then
  awk -v f="$(ms largeshown)" -v g="$(ms largehidden)" -v mb="$large_mb" 'BEGIN {
    printf "one file of %d MiB, medians of the same rounds:\n", mb
    printf "  terminal, line shown        %7.0f ms\n", f
    printf "  terminal, ZARN_PROGRESS=0   %7.0f ms\n", g
    printf "ratio line shown / not shown for the large copy: %.3fx (target <= 1.02)\n", f / g
  }'
fi

[[ -n ${PAIR_CPUS:-} && -n $bench_cpus ]] || exit 0
taskset -c "$PAIR_CPUS" true 2>/dev/null || { echo "$bench_script: cannot run on CPUs $PAIR_CPUS (PAIR_CPUS)" >&2; exit 1; }
# on_cpus CPUS COMMAND...: the command (a function too) in a subshell on CPUS.
on_cpus() { (taskset -cp "$1" "$BASHPID" >/dev/null && shift && "$@"); }
# at_once A B: $rounds rounds of run_A and run_B at once, each on one pair of
# CPUs, swapped each round; prints the median of the ratios A / B.
at_once() {
  local a=$1 b=$2 i mine theirs ms other ratios=()
  for ((i = 0; i < rounds; i++)); do
    mine=$bench_cpus theirs=$PAIR_CPUS
    if ((i % 2)); then mine=$PAIR_CPUS theirs=$bench_cpus; fi
    bench_before_run
    sync
    on_cpus "$theirs" timed_ms "run_$b" >"$work/ms-$b" &
    ms=$(on_cpus "$mine" timed_ms "run_$a")
    wait $!
    other=$(<"$work/ms-$b")
    ratios+=("$(awk -v x="$ms" -v y="$other" 'BEGIN {printf "%.3f", x / y}')")
    printf '  at once %d: %s %d ms on CPUs %s, %s %d ms on CPUs %s\n' "$((i + 1))" "$a" "$ms" "$mine" "$b" "$other" "$theirs"
  done
  awk -v m="$(median "${ratios[@]}")" -v a="$a" -v b="$b" -v all="$(printf '%s\n' "${ratios[@]}" | sort -n | tr '\n' ' ')" \
    'BEGIN {printf "ratio %s / %s, run at once: %.3fx (median of %s)\n", a, b, m, all}'
}
at_once shown hidden
[[ -z ${BASELINE_REV:-} ]] || at_once shown before
((large_mb == 0)) || at_once largeshown largehidden
