#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Usage: scripts/fuzz.sh SECONDS_PER_TARGET [TARGET...]
# Seeds come from fuzz/corpus/NAME; new inputs go to build/fuzz-corpus/NAME and
# crashes to build/fuzz-artifacts/, so the repository stays as it is.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-60}
shift || true

# clang 16 compiles libstdc++ 12's <expected> once told that its concepts
# support is complete enough (it is, for everything <expected> uses).
clang_flags="-U__cpp_concepts -D__cpp_concepts=202002L"
if [[ ! -f build/fuzz/build.ninja ]]; then
  CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZARN_FUZZ=ON -DZARN_TESTS=OFF "-DCMAKE_CXX_FLAGS=$clang_flags" >/dev/null
fi
cmake --build build/fuzz -j "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/fuzz_*.cc; do
    name=$(basename "$source" .cc)
    targets+=("${name#fuzz_}")
  done
fi

mkdir -p build/fuzz-artifacts
failed=()
for target in "${targets[@]}"; do
  work="build/fuzz-corpus/$target"
  mkdir -p "$work"
  echo "== fuzz_$target for ${seconds}s"
  if ! "build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix="build/fuzz-artifacts/$target-" \
      "$work" "fuzz/corpus/$target" >"build/fuzz-$target.log" 2>&1; then
    tail -40 "build/fuzz-$target.log"
    failed+=("$target")
  else
    grep -E '^(Done|#[0-9]+ *DONE)' "build/fuzz-$target.log" | tail -1 || true
  fi
done
if ((${#failed[@]} > 0)); then
  echo "fuzz: failures in: ${failed[*]} (inputs in build/fuzz-artifacts/)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, no failure"
