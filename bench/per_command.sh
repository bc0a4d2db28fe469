#!/usr/bin/env bash
# What a long-running exiftool spends on each command beyond its work on the
# file: instructions counted by valgrind's callgrind, which the machine's other
# work does not change, and system calls counted by strace. Each kind runs
# over FILES (default 100) and over twice as many small JPEGs; the difference
# of the two counts, divided by FILES, is the cost of one file or command
# without the start:
#   batch    exiftool -json FILE...: one process, one batch (the reference)
#   five     exiftool -stay_open True -@ -, each file a command of five lines:
#            -echo4, MARK${status}, -json, FILE, -executeN (zarn's commands
#            before -common_args)
#   common   exiftool -stay_open True -@ - -common_args -json, each file a
#            command of five lines, -q, -echo3, MARK${status}, FILE and
#            -execute, as zarn sends them (the status on standard output, no
#            {ready} line)
# The commands are written to exiftool all at once from a file, so that only
# exiftool's own work is counted, none of waiting for the next command. Perl
# orders its hashes by a seed drawn at each start, which moves the counts by
# about as much as the commands differ, so each count is taken with the seeds
# of SEEDS (default "1 2 3") and the median of their costs is printed. Every
# run is on the CPUs of BENCH_CPUS (default 0,1), several at once.
#
#   bench/per_command.sh                 # 100 and 200 files (about 10 minutes on 2 CPUs)
#   FILES=50 SEEDS=1 BENCH_CPUS=8-13 bench/per_command.sh
set -euo pipefail

source "$(dirname "$0")/common.sh"
files=${FILES:-100}
read -r -a seeds <<<"${SEEDS:-1 2 3}"
export PERL_PERTURB_KEYS=0

bench_needs exiftool libimage-exiftool-perl valgrind valgrind strace strace
bench_pin_cpus
bench_workdir
export HOME=$work/home
mkdir -p "$HOME"

sample_jpegs "$work/src" $((2 * files))
mapfile -t paths < <(find "$work/src" -type f | LC_ALL=C sort)

# commands KIND COUNT: the command stream of KIND for the first COUNT files,
# ending with the request to end.
commands() {
  local kind=$1 count=$2 i
  for ((i = 0; i < count; i++)); do
    if [[ $kind == five ]]; then
      printf -- '-echo4\n{bench-%d}${status}\n-json\n%s\n-execute%d\n' "$i" "${paths[i]}" "$i"
    else
      printf -- '-q\n-echo3\n{bench-%d}${status}\n%s\n-execute\n' "$i" "${paths[i]}"
    fi
  done
  printf -- '-stay_open\nFalse\n'
}

# run TOOL KIND COUNT [SEED]: KIND over the first COUNT files under TOOL,
# which writes its report to $work/KIND-COUNT-SEED.TOOL.
run() {
  local tool=$1 kind=$2 count=$3 seed=${4:-0} prefix
  local report=$work/$kind-$count-$seed.$tool
  case $tool in
    callgrind) prefix=(valgrind --tool=callgrind --callgrind-out-file=/dev/null --log-file="$report") ;;
    strace) prefix=(strace -f -c -o "$report") ;;
  esac
  case $kind in
    batch) PERL_HASH_SEED=$seed pinned "${prefix[@]}" exiftool -json "${paths[@]:0:count}" ;;
    five) PERL_HASH_SEED=$seed pinned "${prefix[@]}" exiftool -stay_open True -@ - <"$work/$kind-$count.in" ;;
    common) PERL_HASH_SEED=$seed pinned "${prefix[@]}" exiftool -stay_open True -@ - -common_args -json \
              <"$work/$kind-$count.in" ;;
  esac >/dev/null 2>&1
}

kinds=(batch five common)
for kind in "${kinds[@]}"; do
  commands "$kind" "$files" >"$work/$kind-$files.in"
  commands "$kind" $((2 * files)) >"$work/$kind-$((2 * files)).in"
done
for seed in "${seeds[@]}"; do
  for kind in "${kinds[@]}"; do
    run callgrind "$kind" "$files" "$seed" &
    run callgrind "$kind" $((2 * files)) "$seed" &
  done
  wait
done
for kind in "${kinds[@]}"; do
  run strace "$kind" "$files" &
  run strace "$kind" $((2 * files)) &
done
wait

instructions() { grep -o 'Collected : [0-9]*' "$work/$1.callgrind" | awk '{print $3}'; }
# calls NAME REPORT: how many calls of NAME strace counted.
calls() { awk -v n="$1" '$NF == n {print $4}' "$work/$2.strace"; }
# per KIND SEED: instructions per file or command.
per() {
  awk -v a="$(instructions "$1-$files-$2")" -v b="$(instructions "$1-$((2 * files))-$2")" -v n="$files" \
    'BEGIN {printf "%.0f", (b - a) / n}'
}

echo "real exiftool $(exiftool -ver), $files and $((2 * files)) small JPEGs, per file or command (Perl hash seeds ${seeds[*]}):"
declare -A per_of
for kind in "${kinds[@]}"; do
  all=()
  for seed in "${seeds[@]}"; do all+=("$(per "$kind" "$seed")"); done
  per_of[$kind]=$(median "${all[@]}")
  awk -v k="$kind" -v p="${per_of[$kind]}" -v all="${all[*]}" \
    'BEGIN {n = split(all, v, " "); s = ""; for (i = 1; i <= n; i++) s = s sprintf(" %.3f", v[i] / 1e6);
            printf "  %-6s %.3f million instructions (seeds:%s)\n", k, p / 1e6, s}'
done
for kind in five common; do
  awk -v k="$kind" -v p="${per_of[$kind]}" -v b="${per_of[batch]}" \
    'BEGIN {printf "  %-6s %+.3f million instructions (%+.2f %%) beyond the batch\n", k, (p - b) / 1e6, 100 * (p - b) / b}'
done
for kind in "${kinds[@]}"; do
  line="  $kind system calls:"
  for call in read write newfstatat lseek; do
    line+=$(awk -v a="$(calls "$call" "$kind-$files-0")" -v b="$(calls "$call" "$kind-$((2 * files))-0")" -v n="$files" \
      -v c="$call" 'BEGIN {printf " %s %.2f", c, (b - a) / n}')
  done
  echo "$line"
done
