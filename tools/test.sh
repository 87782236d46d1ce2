#!/usr/bin/env bash
# Installs what the build needs, builds everything once, and runs the whole test suite:
# the normal build, then the unit suites again under AddressSanitizer and UBSan.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="${JOBS:-$(nproc)}"
[ "$jobs" -gt 8 ] && jobs=8

TESSAPHON_E2E=1 ./tools/setup.sh

echo "== build (release with debug info)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

echo "== build (address and undefined-behaviour sanitizers)"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSAPHON_SANITIZE=ON \
  -DTESSAPHON_BUILD_BENCH=OFF -DTESSAPHON_BUILD_APP=OFF >/dev/null
cmake --build build-sanitize -j "$jobs"

status=0
echo "== tests"
ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error || status=1
echo "== tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$here/tools/lsan.supp" \
  ctest --test-dir build-sanitize -j "$jobs" -L unit --output-on-failure --no-tests=error || status=1
exit $status
