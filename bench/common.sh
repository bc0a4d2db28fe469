# shellcheck shell=bash
# The setup the benchmark scripts share; each sources it first. It sets
#   root   the checkout
#   build  the Release build of zarn and the benchmark programs
#          (BUILD_DIR, default build/bench)
# and offers the steps below. The scripts run under `set -euo pipefail`.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
bench_script=bench/$(basename "$0")

# bench_needs COMMAND PACKAGE [COMMAND PACKAGE]...: ends the script, naming
# the Debian package to install, unless each command is there.
bench_needs() {
  while (($# >= 2)); do
    command -v "$1" >/dev/null || { echo "$bench_script needs $1 (apt-get install $2)" >&2; exit 1; }
    shift 2
  done
}

# bench_build TARGET...: configures the Release build (no tests, the benchmark
# programs in $build/bench) and builds the targets; shows the log on failure.
bench_build() {
  local log
  log=$(mktemp)
  if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF -DZARN_BENCH=ON &&
         cmake --build "$build" --target "$@" -j 2; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "$bench_script: build failed" >&2
    exit 1
  fi
  rm -f "$log"
}

# bench_workdir: sets work to a fresh temporary directory, removed on exit;
# a script with more to clean up defines bench_on_exit after this call.
bench_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-bench-$(basename "$0" .sh).XXXXXX")
  trap 'rm -rf "$work"; bench_on_exit' EXIT
}
bench_on_exit() { :; }

# bench_baseline REV: builds the zarn of commit REV (e.g. HEAD~3) in a
# worktree under $work and sets baseline to its path, so a script can run it
# in the same rotation as the zarn under test; needs bench_workdir first.
bench_baseline() {
  git -C "$root" worktree add --detach -q "$work/baseline-src" "$1"
  bench_on_exit() { git -C "$root" worktree remove --force "$work/baseline-src" 2>/dev/null; }
  cmake -S "$work/baseline-src" -B "$work/baseline-build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_TESTS=OFF >/dev/null
  cmake --build "$work/baseline-build" --target zarn -j 2 >/dev/null
  baseline=$work/baseline-build/zarn
}

# sample_jpegs [--dated] [--distinct-sizes] DIR COUNT [SIZE]: COUNT distinct
# JPEGs over 4 directories under DIR, each a bundled sample JPEG with its own
# number appended after the image data; with SIZE (bytes), image data padded
# so each is about that long; with --dated, only the samples with a
# DateTimeOriginal; with --distinct-sizes, no two of the same size.
sample_jpegs() {
  python3 "$root/bench/sample_jpegs.py" "$root/tests/data/media" "$@"
}

# tiny_jpegs DIR COUNT: COUNT small files over 20 directories under DIR, each
# a JPEG header (JFIF APP0) and the file's own number, so no two are identical.
tiny_jpegs() {
  python3 - "$1" "$2" <<'PY'
import os, sys
src, files = sys.argv[1], int(sys.argv[2])
header = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
for i in range(files):
    d = os.path.join(src, f"d{i % 20:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"IMG_{i:05d}.JPG"), "wb") as out:
        out.write(header + b"zarn-bench %06d\n" % i + b"\0" * 2000 + b"\xff\xd9")
PY
}

# bench_pin_cpus: from here on every run of bench_rotate and every command
# given to pinned runs on the CPUs of BENCH_CPUS (default 0,1: the figures
# are those of a 2-core machine); BENCH_CPUS= (empty) pins nothing.
bench_cpus=
bench_pin_cpus() {
  bench_cpus=${BENCH_CPUS-0,1}
  [[ -n $bench_cpus ]] || return 0
  bench_needs taskset util-linux
  taskset -c "$bench_cpus" true 2>/dev/null || { echo "$bench_script: cannot run on CPUs $bench_cpus (BENCH_CPUS)" >&2; exit 1; }
}

# pinned COMMAND...: runs the command (not a function) on the CPUs of
# bench_pin_cpus, or as it is when nothing is pinned.
pinned() {
  if [[ -n $bench_cpus ]]; then taskset -c "$bench_cpus" "$@"; else "$@"; fi
}

# bench_drop_caches: drops the kernel's clean cached pages (the page cache,
# dentries and inodes) after a sync, so that files are read from the disk;
# returns 1, silently, where that is not allowed (not root, a container).
bench_drop_caches() {
  sync
  { echo 3 >/proc/sys/vm/drop_caches; } 2>/dev/null
}

# zarn_copy KIND COUNT SRC ARCHIVE [VARIABLE=VALUE]...: one copy run of
# $zarn into ARCHIVE/%YR/%mmmR (removed first), with the variables set,
# checked to have copied COUNT files; needs $work.
zarn_copy() {
  local kind=$1 count=$2 from=$3 archive=$4
  shift 4
  rm -rf "$archive"
  env "$@" "$zarn" -source "$from" -destination "$archive/%YR/%mmmR" >"$work/out"
  local copied
  copied=$(grep -c '^copy ' "$work/out" || true)
  [[ $copied == "$count" ]] || { echo "zarn ($kind) copied $copied of $count files" >&2; exit 1; }
}

# timed_ms COMMAND...: runs the command (a function too) and prints its wall
# time in milliseconds.
timed_ms() {
  local start end
  start=$(date +%s%N)
  "$@"
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}

# timed_rss COMMAND...: runs the command under /usr/bin/time, its standard
# output dropped, and prints "MILLISECONDS PEAK_RSS_KB"; needs $work.
timed_rss() {
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 )) $(cat "$work/rss")"
}

# bench_rotate KIND...: $rounds rounds; each runs run_KIND once for every
# kind, starting one kind further along each round, after bench_before_run
# and a sync, prints its wall time and appends it (ms) to ms_of[KIND]. Each
# run is a subshell of its own, on the CPUs of bench_pin_cpus if called.
declare -A ms_of
bench_before_run() { :; }
bench_rotate() {
  local kinds=("$@") i k which ms
  for ((i = 0; i < rounds; i++)); do
    for ((k = 0; k < ${#kinds[@]}; k++)); do
      which=${kinds[(i + k) % ${#kinds[@]}]}
      bench_before_run
      sync
      ms=$([[ -z $bench_cpus ]] || taskset -cp "$bench_cpus" "$BASHPID" >/dev/null; timed_ms "run_$which")
      ms_of[$which]+="$ms "
      printf '  round %d %-8s %7d ms\n' "$((i + 1))" "$which" "$ms"
    done
  done
}

# median VALUE...: the middle value; for an even count, the mean of the two.
median() {
  printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'
}
