#!/usr/bin/env bash
# loadMetadata vs a bare posix_spawn + waitpid of the same trivial child that
# prints a 40-tag answer. Prints both times per call and their ratio (target <= 1.2).
# Usage: bench/metadata.sh [ROUNDS] [CALLS_PER_ROUND]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench-metadata"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_BENCH=ON -DZARN_TESTS=OFF &&
       cmake --build "$build" -j 2 --target metadata_bench metadata_child; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "bench/metadata.sh: build failed" >&2
  exit 1
fi

"$build/bench/metadata_bench" "$build/bench/metadata_child" "$@"
