#!/usr/bin/env bash
# clang-format (check only) over every C++ file, then clang-tidy over the sources.
# Exits non-zero on any finding.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

mapfile -t files < <(git ls-files -- '*.cc' '*.h')
echo "== clang-format: ${#files[@]} files"
clang-format --dry-run --Werror "${files[@]}"

# clang-tidy needs a compilation database made for clang (see scripts/fuzz.sh on the flags).
clang_flags="-U__cpp_concepts -D__cpp_concepts=202002L"
if [[ ! -f build/lint/compile_commands.json ]]; then
  CXX=clang++-16 cmake -S . -B build/lint -G Ninja -DZARN_TESTS=OFF "-DCMAKE_CXX_FLAGS=$clang_flags" >/dev/null
fi
mapfile -t sources < <(git ls-files -- 'src/*.cc')
echo "== clang-tidy: ${#sources[@]} files"
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 2 clang-tidy-16 -p build/lint --quiet 2>/dev/null
echo "lint: clean"
