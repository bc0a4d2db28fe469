#!/usr/bin/env bash
# Installs the Debian packages zarn needs to build, test and run, if any are missing.
# As root it runs apt-get; otherwise it prints the exact command and fails.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  libssl-dev nlohmann-json3-dev libutf8proc-dev
  libgtest-dev libbenchmark-dev
  libimage-exiftool-perl python3
  clang-16 libclang-rt-16-dev clang-tidy-16 clang-format
  groff-base dpkg-dev file
)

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
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
