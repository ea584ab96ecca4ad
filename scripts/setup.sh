#!/usr/bin/env bash
# Installs everything the program and its tests need on Debian 12, from Debian's packages.
# Skips what is already installed; uses sudo when not run as root.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config clang-format
  # libraries
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libsodium-dev libhowardhinnant-date-dev libicu-dev
  # tests
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
