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

# The package as a user's program meets it: installed into the build tree, the example built
# against the installed copy alone and run on two seconds of audio (WAV, then M4A) with the
# fixture models in a model cache of its own. Runs while the sanitizer build does.
check_package() {
  local prefix="$here/build/package" data="$here/build/package-data"
  rm -rf "$prefix" "$data" "$here/build/example"
  # The README shows the example's source; the two stay one text.
  /usr/bin/python3 -c 'import re, sys
readme = open("README.md", encoding="utf-8").read()
blocks = re.findall(r"```cpp\n(.*?)```", readme, re.S)
sys.exit(0 if open("examples/transcribe/main.cpp", encoding="utf-8").read() in blocks else
         "README.md: the example program differs from examples/transcribe/main.cpp")' &&
    cmake --install build --prefix "$prefix" &&
    cmake -S examples/transcribe -B build/example -G Ninja -DCMAKE_PREFIX_PATH="$prefix" &&
    cmake --build build/example &&
    mkdir -p "$data/Tessaphon/Models" &&
    cp -r build/fixtures/asr-recogniser/parakeet-tdt-0.6b-v3-coreml build/models/silero-vad-coreml \
      "$data/Tessaphon/Models/" &&
    /usr/bin/python3 -c 'import sys, wave; w = wave.open(sys.argv[1], "wb"); w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000); w.writeframes(bytes(64000))' "$data/second.wav" &&
    XDG_DATA_HOME="$data" REGISTRY_URL=http://127.0.0.1:9 build/example/transcribe "$data/second.wav" &&
    # A phone's voice memo: AAC in M4A.
    ffmpeg -nostdin -v error -y -i "$data/second.wav" -c:a aac "$data/memo.m4a" &&
    XDG_DATA_HOME="$data" REGISTRY_URL=http://127.0.0.1:9 build/example/transcribe "$data/memo.m4a"
}
echo "== package: install, build the example against it, run it (in the background)"
check_package >build/package-check.log 2>&1 &
package_pid=$!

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
echo "== package check"
if wait "$package_pid"; then
  tail -n 3 build/package-check.log
else
  cat build/package-check.log
  status=1
fi
exit $status
