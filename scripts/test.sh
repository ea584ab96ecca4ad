#!/usr/bin/env bash
# Installs what the program and its tests need, builds, and runs every test: the end-to-end tests
# in a normal build, the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer. Fails
# on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)

echo "== format"
mapfile -t sources < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'tools/*.cpp' 'bench/*.cpp')
clang-format --dry-run --Werror "${sources[@]}"

echo "== layering"
# Only the shell knows GTK and WebKit, and only the Linux platform layer knows X11, PulseAudio
# and the desktop services; the program itself talks to both through interfaces.
if git grep -nE '#include <(gtk|gdk|gio|webkit2|webkit|X11|pulse|libnotify|libayatana|libsecret)/' -- src \
    ':!src/shell' ':!src/linux'; then
  echo "layering: a toolkit or system header is included outside src/shell and src/linux"
  exit 1
fi
# Every include runs down the layers the README's "Layout" lists.
scripts/check_layers.sh

# The optimised build runs the program end to end and builds the benchmarks; the unit tests are
# built and run once, in the sanitizer build below (building them twice would double the time).
echo "== build"
scripts/build.sh build -DQUILLAN_TESTS=ON -DQUILLAN_UNIT_TESTS=OFF -DQUILLAN_SANITIZE=OFF
# The end-to-end tests start WebKit, X servers and D-Bus sessions: two at a time at most, so a
# small machine is not starved.
echo "== end-to-end tests"
(cd build && ctest --output-on-failure -j 2 -L e2e)

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
scripts/build.sh build-asan -DQUILLAN_TESTS=ON -DQUILLAN_SANITIZE=ON -DQUILLAN_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The unit tests; the end-to-end tests ran above (under the sanitizers WebKit's own start-up
# races in the tray library's D-Bus set-up show up as flaky failures). Tests without a limit of
# their own get two minutes: a hung one fails instead of holding CI.
(cd build-asan && ctest --output-on-failure --timeout 120 -j "$jobs" -LE e2e)
