#!/usr/bin/env bash
# calculateChecksum against `openssl dgst -sha256` on the same 1 GiB file in the
# page cache (best of several interleaved runs, wall clock, process start
# included for both), then a syscall trace of one placement whose target does
# not exist: it must cost one stat and no open or read.
set -euo pipefail

source "$(dirname "$0")/common.sh"
runs=${RUNS:-5}

bench_needs openssl openssl strace strace /usr/bin/time time
bench_build checksum_bench
bench=$build/bench/checksum_bench

bench_workdir
file=$work/big.bin
head -c $((1 << 30)) /dev/urandom >"$file"
cat "$file" >/dev/null  # into the page cache

# Wall time of one run in nanoseconds; the output must be the digest.
timed() {
  local start end out
  start=$(date +%s%N)
  out=$("$@")
  end=$(date +%s%N)
  [[ ${out##*= } == "$expected" || $out == "$expected" ]] || { echo "wrong digest from $1: $out" >&2; exit 1; }
  echo $((end - start))
}

expected=$(openssl dgst -sha256 "$file" | sed 's/.*= //')
bestZarn=0
bestOpenssl=0
for ((i = 0; i < runs; i++)); do
  t=$(timed "$bench" sum "$file")
  ((bestZarn == 0 || t < bestZarn)) && bestZarn=$t
  t=$(timed openssl dgst -sha256 "$file")
  ((bestOpenssl == 0 || t < bestOpenssl)) && bestOpenssl=$t
done
rss=$( { /usr/bin/time -f %M "$bench" sum "$file" >/dev/null; } 2>&1 )

awk -v z="$bestZarn" -v o="$bestOpenssl" -v rss="$rss" 'BEGIN {
  mib = 1024
  printf "calculateChecksum       %7.0f MiB/s  (%.3f s for 1 GiB, best of runs)\n", mib / (z / 1e9), z / 1e9
  printf "openssl dgst -sha256    %7.0f MiB/s  (%.3f s)\n", mib / (o / 1e9), o / 1e9
  printf "throughput ratio        %.2fx  (target >= 0.9x)\n", o / z
  printf "peak RSS of the checksum run: %d KB\n", rss
}'

# Placement with nothing at the target: trace only the call itself.
src=$work/src.jpg
printf 'source' >"$src"
trace() {
  strace -f -o "$work/trace" "$bench" place "$src" "$1" >"$work/out" 2>/dev/null
  sed -n '/--placement begins--/,/--placement ends--/p' "$work/trace" | sed '1d;$d' |
    sed -E 's/^[0-9]+ +//; s/\(.*//' | sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "} END {print ""}'
}
echo "placement, nothing at dest:   $(trace "$work/new/IMG_1.JPG")   -> $(cat "$work/out")"
printf 'other' >"$work/taken.jpg"
echo "placement, different at dest: $(trace "$work/taken.jpg")   -> $(cat "$work/out")"
echo "  (the second also shows OpenSSL reading its configuration file on first use)"
