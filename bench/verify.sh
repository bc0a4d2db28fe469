#!/usr/bin/env bash
# What ZARN_VERIFY=1 costs. In a rotating order each round:
#   plain      a copy of 200 small JPEGs with ZARN_STAY_OPEN=1 ZARN_JOBS=2 and
#              the real exiftool
#   verify     the same with ZARN_VERIFY=1: each copy read back from the file
#              system (its cached pages dropped) and compared by SHA-256
#   bigplain   one large file (BIG_MB, default 512) copied with an exiftool
#              stand-in that answers at once (bench/exiftool_standin.cc): the
#              kernel's file-to-file copy
#   bigverify  the same with ZARN_VERIFY=1: the read/write loop hashing what it
#              reads, then the read-back
#   bighash    openssl dgst -sha256 of the large source, from the page cache:
#              what hashing the source apart from a kernel copy would add
# Target: verify <= 1.5x plain. Every command runs on 2 CPUs (taskset -c 0,1;
# BENCH_CPUS to change, empty for all).
#
#   bench/verify.sh                            # 200 files, 5 rounds (about 2 minutes)
#   FILES=100 ROUNDS=3 BIG_MB=128 bench/verify.sh
set -euo pipefail

source "$(dirname "$0")/common.sh"
files=${FILES:-200}
rounds=${ROUNDS:-5}
big_mb=${BIG_MB:-512}

bench_needs exiftool libimage-exiftool-perl openssl openssl
bench_build zarn exiftool_standin
zarn=$build/zarn
bench_pin_cpus

bench_workdir
src=$work/src
big=$work/big
export HOME=$work/home
mkdir -p "$src" "$big" "$HOME" "$work/standin"
unset ZARN_JOBS ZARN_STAY_OPEN ZARN_VERIFY
cp "$build/bench/exiftool_standin" "$work/standin/exiftool"

sample_jpegs "$src" "$files"
{ printf '\xff\xd8\xff\xe0'; head -c "$((big_mb << 20))" /dev/urandom; } >"$big/big.jpg"

archive=$work/archive
run_plain() { zarn_copy plain "$files" "$src" "$archive" ZARN_STAY_OPEN=1 ZARN_JOBS=2; }
run_verify() { zarn_copy verify "$files" "$src" "$archive" ZARN_STAY_OPEN=1 ZARN_JOBS=2 ZARN_VERIFY=1; }
run_bigplain() { zarn_copy bigplain 1 "$big" "$archive" PATH="$work/standin:$PATH"; }
run_bigverify() { zarn_copy bigverify 1 "$big" "$archive" PATH="$work/standin:$PATH" ZARN_VERIFY=1; }
run_bighash() { openssl dgst -sha256 "$big/big.jpg" >/dev/null; }

bench_before_run() { rm -rf "$work/archive"; }

echo "$files small JPEGs and one file of $big_mb MiB, CPUs ${bench_cpus:-all}:"
bench_rotate plain verify bigplain bigverify bighash

declare -A med
kinds=(plain verify bigplain bigverify bighash)
for which in "${kinds[@]}"; do med[$which]=$(median ${ms_of[$which]}); done
echo "medians of $rounds rounds ($(pinned nproc) CPUs):"
for which in "${kinds[@]}"; do
  printf '  %-9s %8.0f ms\n' "$which" "${med[$which]}"
done
awk -v p="${med[plain]}" -v v="${med[verify]}" -v bp="${med[bigplain]}" -v bv="${med[bigverify]}" \
    -v bh="${med[bighash]}" -v mb="$big_mb" -v n="$files" 'BEGIN {
  printf "ratio copy ZARN_VERIFY=1 / without, %d small JPEGs, ZARN_STAY_OPEN=1 ZARN_JOBS=2: %.2fx (target <= 1.5x)\n", n, v / p
  printf "ratio copy ZARN_VERIFY=1 / without, one %d MiB file: %.2fx (report)\n", mb, bv / bp
  printf "source hashed apart from a kernel copy: +%.0f ms beside the kernel copy (%.0f ms) (report)\n", bh, bp
}'
