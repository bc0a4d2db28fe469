#!/usr/bin/env bash
# loadMetadata vs a bare posix_spawn + waitpid of the same trivial child that
# prints a 40-tag answer. Prints both times per call and their ratio (target <= 1.2).
# Usage: bench/metadata.sh [ROUNDS] [CALLS_PER_ROUND]
set -euo pipefail

source "$(dirname "$0")/common.sh"
bench_build metadata_bench metadata_child

"$build/bench/metadata_bench" "$build/bench/metadata_child" "$@"
