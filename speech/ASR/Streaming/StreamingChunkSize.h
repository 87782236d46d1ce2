#pragma once

#include <cstdint>

namespace tessaphon {

// The three chunk geometries the end-of-utterance models come in.
enum class StreamingChunkSize { ms160, ms320, ms1600 };

struct StreamingChunkGeometry {
  // Samples handed to the front end and the encoder per step.
  std::int64_t chunkSamples;
  // Samples dropped after each step (and counted as processed); consecutive chunks overlap by
  // chunkSamples - shiftSamples.
  std::int64_t shiftSamples;
  // Encoder frames of each step that the decoder reads.
  std::int64_t validOutputLen;
  // Last dimension of the "pre_cache" tensor.
  std::int64_t preCacheSize;
  // The front end's frame count for one chunk.
  std::int64_t melFrames;
  // chunkSamples / 16, in milliseconds.
  std::int64_t durationMs;
  // Sub-folder name of the model variant.
  const char* modelSubdirectory;
};

//            chunk  shift  valid  preCache  mel  ms    folder
// ms160      2560   1280   2      16        17   160   "160ms"
// ms320      10080  5120   4      9         64   630   "320ms"
// ms1600     50928  25600  20     9         320  3183  "1600ms"
const StreamingChunkGeometry& geometry(StreamingChunkSize chunkSize);

}  // namespace tessaphon
