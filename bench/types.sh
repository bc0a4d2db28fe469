#!/usr/bin/env bash
# What ZARN_TYPES=all costs on a tree where half the files are not media: 200
# JPEGs beside 200 other files (text notes and XMP sidecars), filed with the
# real exiftool and ZARN_STAY_OPEN=1, ZARN_TYPES unset and =all in a rotating
# order each round. With the list set, every file the content check does not
# take is asked of exiftool too, so this is the price of that question.
#
#   bench/types.sh                 # 200 + 200 files, 5 rounds
#   FILES=50 ROUNDS=1 bench/types.sh
set -euo pipefail

source "$(dirname "$0")/common.sh"
files=${FILES:-200}
rounds=${ROUNDS:-5}

bench_needs exiftool libimage-exiftool-perl
bench_build zarn
zarn=$build/zarn

bench_workdir
src=$work/src
export HOME=$work/home
mkdir -p "$src" "$HOME"

sample_jpegs "$src" "$files"
for ((i = 0; i < files; i++)); do
  dir=$src/card$((i % 4))
  if ((i % 2)); then
    printf 'note %d: nothing to file here\n' "$i" >"$dir/note_$i.txt"
  else
    printf '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"/></x:xmpmeta>\n' \
      >"$dir/IMG_$i.xmp"
  fi
done

run_zarn_with() {
  rm -rf "$work/archive"
  if [[ $1 == unset ]]; then
    env -u ZARN_TYPES ZARN_STAY_OPEN=1 "$zarn" -source "$src" -destination "$work/archive/%YR/%mmmR" >"$work/out"
  else
    ZARN_TYPES=$1 ZARN_STAY_OPEN=1 "$zarn" -source "$src" -destination "$work/archive/%YR/%mmmR" >"$work/out"
  fi
  local copied
  copied=$(grep -c '^copy ' "$work/out" || true)
  [[ $copied == "$files" ]] || { echo "zarn (ZARN_TYPES=$1) copied $copied of $files files" >&2; exit 1; }
}

run_unset() { run_zarn_with unset; }
run_all() { run_zarn_with all; }
bench_rotate unset all

unset_ms=$(median ${ms_of[unset]})
all_ms=$(median ${ms_of[all]})
echo "$files JPEGs + $files other files, real exiftool, ZARN_STAY_OPEN=1, medians of $rounds rounds ($(nproc) CPUs):"
printf '  ZARN_TYPES unset %7.0f ms\n  ZARN_TYPES=all   %7.0f ms\n' "$unset_ms" "$all_ms"
awk -v a="$all_ms" -v u="$unset_ms" 'BEGIN {printf "ratio ZARN_TYPES=all / unset: %.2fx (target <= 1.5x)\n", a / u}'
