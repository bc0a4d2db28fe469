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
# clang-tidy 16's unchecked-optional-access analysis now and then runs for good,
# or overflows its stack, on a file it checks in seconds otherwise (its
# solver's order follows addresses, which change from run to run: about one
# run in ten on src/reading/family.cc). Each file gets a time limit and, past
# it or after a crash, up to four fresh tries; a finding fails at once, as does a file
# that runs away every time.
tidy_one() {
  local file=$1 try status
  for try in 1 2 3 4 5; do
    status=0
    timeout 120 clang-tidy-16 -p build/lint --quiet "$file" 2>/dev/null || status=$?
    if ((status != 124 && status <= 128)); then
      return "$status"
    fi
    echo "clang-tidy ran away on $file (status $status, try $try)" >&2
  done
  return 1
}
export -f tidy_one
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} bash -c 'tidy_one "$1"' _ {}
echo "lint: clean"
