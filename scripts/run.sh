#!/usr/bin/env bash
# Installs what the program needs, builds it, and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build-app -DQUILLAN_TESTS=OFF -DQUILLAN_BENCHMARKS=OFF
exec build-app/quillan-deruz "$@"
