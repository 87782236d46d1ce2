#!/usr/bin/env bash
# Installs what the build needs, builds the package and the app, and starts the main job.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8
./tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
if [ -x build/app/quorvel ]; then
  exec build/app/quorvel "$@"
fi
echo "Built the Tessaphon package in build/ (the Quorvel app is not part of this build yet)."
