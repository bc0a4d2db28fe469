#!/usr/bin/env bash
# What the status line costs: 2,000 small JPEGs filed with a compiled stand-in
# exiftool (as in run_standin.sh), standard error on a pseudo-terminal that is
# drained as a terminal emulator would, standard output to a file, with the
# line shown (ZARN_PROGRESS unset) against ZARN_PROGRESS=0; and, with standard
# error on a file, unset against 0 (nothing should differ there). Prints the
# two ratios.
#
#   bench/progress.sh                 # 2,000 files, 5 rounds
#   FILES=500 ROUNDS=9 bench/progress.sh
set -euo pipefail

source "$(dirname "$0")/common.sh"
files=${FILES:-2000}
rounds=${ROUNDS:-5}

bench_build zarn exiftool_standin
zarn=$build/zarn
bench_workdir
mkdir -p "$work/bin"
cp "$build/bench/exiftool_standin" "$work/bin/exiftool"
export PATH="$work/bin:$PATH"

tiny_jpegs "$work/src" "$files"
sync

pty_run() { python3 "$root/bench/in_pty.py" "$zarn" -source "$work/src" -destination "$work/dst/%YR/%mmmR" >"$work/out"; }
run_shown() { pty_run; }
run_hidden() { ZARN_PROGRESS=0 pty_run; }
run_logunset() { "$zarn" -source "$work/src" -destination "$work/dst/%YR/%mmmR" >"$work/out" 2>"$work/err"; }
run_logzero() { ZARN_PROGRESS=0 run_logunset; }
bench_before_run() { rm -rf "$work/dst"; }

bench_rotate shown hidden logunset logzero

shown=$(median ${ms_of[shown]})
hidden=$(median ${ms_of[hidden]})
logunset=$(median ${ms_of[logunset]})
logzero=$(median ${ms_of[logzero]})
echo "$files small JPEGs, stand-in exiftool, medians of $rounds rounds:"
awk -v a="$shown" -v b="$hidden" -v c="$logunset" -v d="$logzero" 'BEGIN {
  printf "  terminal, line shown        %7.0f ms\n", a
  printf "  terminal, ZARN_PROGRESS=0   %7.0f ms\n", b
  printf "  log, unset                  %7.0f ms\n", c
  printf "  log, ZARN_PROGRESS=0        %7.0f ms\n", d
  printf "ratio line shown / not shown on a terminal: %.3fx (target <= 1.02)\n", a / b
  printf "ratio unset / ZARN_PROGRESS=0 off a terminal: %.3fx\n", c / d
}'
