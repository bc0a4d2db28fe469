#!/usr/bin/env bash
# Installs the Debian packages one command needs, if any are missing.
# Usage: scripts/install-deps.sh [run|test|package|check]   (default: check, everything)
#   run      build and run zarn: compiler, CMake, Ninja, the libraries, exiftool
#   test     run, plus what `make test` uses: GoogleTest, Python, strace, groff,
#            exFAT tools for the test of an archive on exFAT through FUSE
#   package  run, plus what `make package` uses: dpkg-dev, file, and lintian for
#            the package test
#   check    all of the above, plus clang 16 for the fuzzers, clang-tidy and
#            clang-format for lint
# As root it runs apt-get; otherwise it prints the exact command and fails.
set -euo pipefail

run=(cmake ninja-build g++ make libssl-dev nlohmann-json3-dev libutf8proc-dev libncurses-dev libimage-exiftool-perl)
test=(libgtest-dev python3 strace groff-base exfatprogs exfat-fuse python3-fusepy tmux tzdata locales)
package=(dpkg-dev file lintian)
check=(clang-16 libclang-rt-16-dev clang-tidy-16 clang-format)

case "${1:-check}" in
  run) packages=("${run[@]}") ;;
  test) packages=("${run[@]}" "${test[@]}") ;;
  package) packages=("${run[@]}" "${package[@]}") ;;
  check) packages=("${run[@]}" "${test[@]}" "${package[@]}" "${check[@]}") ;;
  *)
    echo "usage: $0 [run|test|package|check]" >&2
    exit 2
    ;;
esac

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "zarn needs these Debian packages: ${missing[*]}" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
