#!/usr/bin/env bash
# What ZARN_COMPANIONS=1 costs: 200 JPEGs, each with an XMP sidecar written by
# exiftool from it (`exiftool -o %d%f.xmp`), copied with the real exiftool and
# ZARN_STAY_OPEN=1 and ZARN_COMPANIONS=1, against the same copy of the JPEGs
# alone with ZARN_STAY_OPEN=1, in a rotating order each round. The sidecars
# add an open, a content check and a durable copy each, and for a JPEG without
# a usable date tag one more command to exiftool (its sidecar's dates).
#
# EVERY=N gives only every Nth JPEG a sidecar (RAW + JPEG cards, phone
# exports); JOBS=N runs both with ZARN_JOBS=N, where a family flies like a
# file (as many copies at once as for JPEGs alone).
#
#   bench/companions.sh              # 200 JPEGs + 200 sidecars, 5 rounds
#   FILES=50 ROUNDS=1 bench/companions.sh
#   FILES=2000 EVERY=10 JOBS=4 BENCH_CPUS=0-3 bench/companions.sh
set -euo pipefail

source "$(dirname "$0")/common.sh"
files=${FILES:-200}
rounds=${ROUNDS:-5}
every=${EVERY:-1}
jobs=${JOBS:-}

bench_needs exiftool libimage-exiftool-perl
bench_build zarn
zarn=$build/zarn
bench_pin_cpus

bench_workdir
alone=$work/alone
families=$work/families
export HOME=$work/home
mkdir -p "$alone" "$HOME"
unset ZARN_JOBS ZARN_TYPES ZARN_COMPANIONS

sample_jpegs "$alone" "$files"
cp -r "$alone" "$families"
# Every EVERY-th JPEG in name order gets a sidecar.
find "$families" -name '*.JPG' | sort | awk -v every="$every" 'NR % every == 0' >"$work/with-sidecars"
want=$(wc -l <"$work/with-sidecars")
exiftool -q -q -o '%d%f.xmp' -@ "$work/with-sidecars"
sidecars=$(find "$families" -name '*.xmp' | wc -l)
[[ $sidecars == "$want" ]] || { echo "exiftool wrote $sidecars of $want sidecars" >&2; exit 1; }

# zarn_run KIND SRC LINES [VARIABLE=VALUE]...: a copy run into a fresh
# archive, checked to have copied LINES files.
zarn_run() {
  local kind=$1 from=$2 lines=$3
  shift 3
  rm -rf "$work/archive"
  env "$@" ZARN_STAY_OPEN=1 ${jobs:+ZARN_JOBS=$jobs} "$zarn" -source "$from" \
    -destination "$work/archive/%YR/%mmmR" >"$work/out"
  local copied
  copied=$(grep -c '^copy ' "$work/out" || true)
  [[ $copied == "$lines" ]] || { echo "zarn ($kind) copied $copied of $lines files" >&2; exit 1; }
}

run_alone() { zarn_run alone "$alone" "$files"; }
run_families() { zarn_run families "$families" "$((files + sidecars))" ZARN_COMPANIONS=1; }
bench_before_run() { rm -rf "$work/archive"; }
bench_rotate alone families

alone_ms=$(median ${ms_of[alone]})
families_ms=$(median ${ms_of[families]})
echo "real exiftool $(exiftool -ver), ZARN_STAY_OPEN=1${jobs:+ ZARN_JOBS=$jobs}, medians of $rounds rounds" \
  "(CPUs ${bench_cpus:-all $(nproc)}):"
printf '  %d JPEGs alone                          %7.0f ms\n' "$files" "$alone_ms"
printf '  %d JPEGs + %d sidecars, ZARN_COMPANIONS=1 %7.0f ms\n' "$files" "$sidecars" "$families_ms"
target=$([[ $every == 1 ]] && echo 1.3 || echo 1.15)
awk -v f="$families_ms" -v a="$alone_ms" -v t="$target" \
  'BEGIN {printf "ratio JPEGs with sidecars, ZARN_COMPANIONS=1 / JPEGs alone: %.2fx (target <= %sx)\n", f / a, t}'
