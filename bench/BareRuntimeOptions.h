#pragma once

// Session settings of the bare-runtime baselines the benchmarks compare the model layer with: one
// thread unless the comparison needs the model layer's own count, sequential execution, threads
// that sleep rather than spin between runs.

#include <onnxruntime_cxx_api.h>

namespace tessaphon::bench {

inline Ort::SessionOptions bareRuntimeOptions(int intraOpThreads = 1) {
  Ort::SessionOptions so;
  so.SetIntraOpNumThreads(intraOpThreads);
  so.SetInterOpNumThreads(1);
  so.SetExecutionMode(ORT_SEQUENTIAL);
  so.AddConfigEntry("session.intra_op.allow_spinning", "0");
  so.AddConfigEntry("session.inter_op.allow_spinning", "0");
  return so;
}

}  // namespace tessaphon::bench
