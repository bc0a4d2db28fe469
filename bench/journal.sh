#!/usr/bin/env bash
# Makes a journal of 150,000 file records (with a run record every 1,000 and
# a hash record every 10) and loads it into zarn's journal index, in a
# process of its own, ROUNDS times; prints the median load time, the time of
# one look-up, the process's peak RSS, and the load against reading the same
# file with `wc -l` (the floor of any pass over it).
#
#   bench/journal.sh
#   RECORDS=300000 ROUNDS=3 bench/journal.sh
set -euo pipefail

source "$(dirname "$0")/common.sh"
records=${RECORDS:-150000}
rounds=${ROUNDS:-5}

bench_build journal_bench
bench=$build/bench/journal_bench
bench_workdir
journal=$work/journal.jsonl

"$bench" make "$journal" "$records"
bytes=$(stat -c %s "$journal")
empty=$work/empty.jsonl
: >"$empty"

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

load_ms=() lookup_us=() rss_kb=() wc_ms=()
for ((i = 0; i < rounds; i++)); do
  read -r _ n _ skipped _ ms _ us _ kb < <("$bench" load "$journal")
  [[ $n -ge $records && $skipped == 0 ]] || { echo "unexpected load: $n records, $skipped skipped" >&2; exit 1; }
  load_ms+=("$ms") lookup_us+=("$us") rss_kb+=("$kb")
  start=$(date +%s%N)
  wc -l "$journal" >/dev/null
  wc_ms+=("$(awk -v ns=$(($(date +%s%N) - start)) 'BEGIN {printf "%.1f", ns / 1e6}')")
done
read -r _ _ _ _ _ _ _ _ _ empty_kb < <("$bench" load "$empty")

ms=$(median "${load_ms[@]}")
wc=$(median "${wc_ms[@]}")
printf 'journal: %d file records, %.1f MB\n' "$records" "$(awk -v b="$bytes" 'BEGIN {print b / 1e6}')"
printf 'load: %s ms (median of %d; rounds %s), %.0f records/ms\n' "$ms" "$rounds" "${load_ms[*]}" \
  "$(awk -v r="$records" -v m="$ms" 'BEGIN {print r / m}')"
printf 'look-up by source: %s us (median)\n' "$(median "${lookup_us[@]}")"
printf 'peak RSS: %s kB (the same process on an empty journal: %s kB)\n' "$(median "${rss_kb[@]}")" "$empty_kb"
printf 'load vs wc -l of the same file: %.1fx (%s vs %s ms)\n' "$(awk -v a="$ms" -v b="$wc" 'BEGIN {print a / b}')" \
  "$ms" "$wc"
