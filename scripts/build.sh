#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh [folder] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
folder=${1:-build}
shift || true
cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
ninja -C "$folder"
