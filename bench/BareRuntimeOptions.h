#pragma once

// Session settings of the bare-runtime baselines the benchmarks compare the model layer with: one
// thread, sequential execution, threads that sleep rather than spin between runs.

#include <onnxruntime_cxx_api.h>

namespace tessaphon::bench {

inline Ort::SessionOptions bareRuntimeOptions() {
  Ort::SessionOptions so;
  so.SetIntraOpNumThreads(1);
  so.SetInterOpNumThreads(1);
  so.SetExecutionMode(ORT_SEQUENTIAL);
  so.AddConfigEntry("session.intra_op.allow_spinning", "0");
  so.AddConfigEntry("session.inter_op.allow_spinning", "0");
  return so;
}

}  // namespace tessaphon::bench
