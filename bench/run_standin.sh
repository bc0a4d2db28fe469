#!/usr/bin/env bash
# Files 2,000 small JPEGs with zarn while a trivial compiled stand-in answers
# for exiftool (a fixed capture date, exit 0), so what is timed is zarn's own
# pipeline: walk, sniff, one child per file, template, placement, mkdir, copy
# with fsync of file and directory. Prints files per second for
#   zarn          copy mode, into a fresh archive each round
#   zarn -dry-run the same without copying (the per-file cost of the pipeline)
#   cp -r         the same tree, nothing flushed
#   cp -r && sync the same tree, then everything flushed (zarn flushes every file
#                 and directory, so this is the fairer reference)
# and the ratio of zarn's median wall time to each cp. The four are run in a
# rotating order each round.
#
# With BASELINE_REV set (a commit, e.g. HEAD~3), that commit's zarn is built
# too and run in the same rotation, and the ratio of the two is printed: the
# way to show that a change costs a whole run nothing.
#
#   bench/run_standin.sh              # 2,000 files in 20 directories, 3 rounds
#   FILES=500 ROUNDS=5 bench/run_standin.sh
#   FILES=200 ROUNDS=15 BASELINE_REV=HEAD~1 bench/run_standin.sh
set -euo pipefail

source "$(dirname "$0")/common.sh"
files=${FILES:-2000}
rounds=${ROUNDS:-3}

bench_build zarn exiftool_standin
zarn=$build/zarn

bench_workdir

baseline=
[[ -z ${BASELINE_REV:-} ]] || bench_baseline "$BASELINE_REV"
src=$work/src
mkdir -p "$work/bin"
cp "$build/bench/exiftool_standin" "$work/bin/exiftool"
export PATH="$work/bin:$PATH"
[[ $(command -v exiftool) == "$work/bin/exiftool" ]] || { echo "the stand-in is not first on PATH" >&2; exit 1; }

tiny_jpegs "$src" "$files"
sync

run_zarn() { "$zarn" -source "$src" -destination "$work/dst/%YR/%mmmR" >"$work/out"; }
run_baseline() { "$baseline" -source "$src" -destination "$work/dst/%YR/%mmmR" >"$work/out"; }
run_dry() { "$zarn" -source "$src" -destination "$work/dst/%YR/%mmmR" -dry-run >"$work/out"; }
run_cp() { cp -r "$src" "$work/dst"; }
run_cpsync() { cp -r "$src" "$work/dst" && sync; }

# Checks what one run left behind.
check() {
  local n
  case $1 in
    zarn | baseline)
      n=$(grep -c '^copy ' "$work/out" || true)
      [[ $n == "$files" && $(find "$work/dst" -type f | wc -l) == "$files" ]] ||
        { echo "zarn copied $n of $files files" >&2; exit 1; } ;;
    dry)
      n=$(grep -c '^\[dryrun\] copy ' "$work/out" || true)
      [[ $n == "$files" && $(find "$work/dst" -type f | wc -l) == 0 ]] ||
        { echo "zarn -dry-run: $n lines of $files" >&2; exit 1; } ;;
    *)
      [[ $(find "$work/dst" -type f | wc -l) == "$files" ]] || { echo "$1 copied too few files" >&2; exit 1; } ;;
  esac
}

declare -A ms_of
kinds=(zarn cp cpsync dry)
[[ -z $baseline ]] || kinds+=(baseline)
for ((i = 0; i < rounds; i++)); do
  for ((k = 0; k < ${#kinds[@]}; k++)); do
    which=${kinds[(i + k) % ${#kinds[@]}]}
    rm -rf "$work/dst"
    sync
    start=$(date +%s%N)
    "run_$which"
    end=$(date +%s%N)
    check "$which"
    ms=$(( (end - start) / 1000000 ))
    ms_of[$which]+="$ms "
    printf '  round %d %-8s %6d ms\n' "$((i + 1))" "$which" "$ms"
  done
done

zarn_med=$(median ${ms_of[zarn]})
dry_med=$(median ${ms_of[dry]})
cp_med=$(median ${ms_of[cp]})
cpsync_med=$(median ${ms_of[cpsync]})

echo "$files small JPEGs, stand-in exiftool, medians of $rounds rounds:"
awk -v n="$files" -v z="$zarn_med" -v d="$dry_med" -v c="$cp_med" -v s="$cpsync_med" 'BEGIN {
  printf "  zarn (copy)    %7.0f ms  %6.0f files/s  (%.2f ms per file)\n", z, n / (z / 1000), z / n
  printf "  zarn -dry-run  %7.0f ms  %6.0f files/s  (%.2f ms per file)\n", d, n / (d / 1000), d / n
  printf "  cp -r          %7.0f ms  %6.0f files/s\n", c, n / (c / 1000)
  printf "  cp -r && sync  %7.0f ms  %6.0f files/s\n", s, n / (s / 1000)
  printf "zarn copy: %.0f files/s; zarn -dry-run: %.0f files/s\n", n / (z / 1000), n / (d / 1000)
  printf "ratio zarn / (cp -r && sync): %.2fx\n", z / s
  printf "ratio zarn / cp -r (nothing flushed): %.2fx\n", z / c
}'
if [[ -n $baseline ]]; then
  base_med=$(median ${ms_of[baseline]})
  awk -v z="$zarn_med" -v b="$base_med" -v rev="$BASELINE_REV" \
    'BEGIN {printf "ratio zarn / zarn at %s: %.3fx (%.0f ms against %.0f ms)\n", rev, z / b, z, b}'
fi
