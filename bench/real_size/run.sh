#!/bin/sh
# Generates the random-weight networks of the real models' size (about 3.8 GB) into the build
# folder, lays them out as the package's model folders, records a paragraph of synthetic speech
# and runs the benchmarks on them.
#
#   bench/real_size/run.sh [build folder] [benchmark arguments...]
#   e.g. bench/real_size/run.sh build --benchmark_filter='Batch/1$'
#
# REAL_SIZE_MODELS=DIR puts (or finds) the networks in DIR instead of <build>/real_size/models;
# each set is generated only when its folder is missing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
[ $# -gt 0 ] && shift
work="$build/real_size"
models="${REAL_SIZE_MODELS:-$work/models}"
mkdir -p "$work" "$models"

py=/usr/bin/python3
[ -d "$models/parakeet-tdt-0.6b-v3-coreml" ] || "$py" "$here/real_asr_models.py" --out "$models"
[ -d "$models/eou" ] || "$py" "$here/real_eou_models.py" --out "$models/eou"
[ -f "$models/speaker-diarization-coreml/plda-parameters.json" ] ||
  "$py" "$here/real_diarizer_models.py" --out "$models"

speech="$work/speech.wav"
if [ ! -f "$speech" ]; then
  espeak-ng -v en-us -s 160 -w "$speech" \
    "The meeting started a little late because the projector would not connect. \
     After a few minutes we moved to the small room on the second floor, where the screen \
     worked at once. Anna went through the figures for the last quarter: sales were up in the \
     north and flat in the south, and the new shop had its first profitable month. \
     Then we talked about the timetable for the spring, the budget for travel and who would \
     visit the suppliers in March. We agreed to meet again next Tuesday at ten."
fi

[ -x "$build/bench/real_size_bench" ] || cmake --build "$build" --target real_size_bench
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
TESSAPHON_REAL_MODELS="$models" TESSAPHON_REAL_SPEECH="$speech" TESSAPHON_REAL_SCRATCH="$work" \
  exec "$build/bench/real_size_bench" --benchmark_counters_tabular=true "$@"
