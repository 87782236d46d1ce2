/*
 * Looks up the fixed geometry of a chunk size; the reference returned is to static storage, so
 * callers may keep it.
 */
#include "speech/ASR/Streaming/StreamingChunkSize.h"

namespace tessaphon {

const StreamingChunkGeometry& geometry(StreamingChunkSize chunkSize) {
  static constexpr StreamingChunkGeometry ms160{2560, 1280, 2, 16, 17, 160, "160ms"};
  static constexpr StreamingChunkGeometry ms320{10080, 5120, 4, 9, 64, 630, "320ms"};
  static constexpr StreamingChunkGeometry ms1600{50928, 25600, 20, 9, 320, 3183, "1600ms"};
  switch (chunkSize) {
    case StreamingChunkSize::ms160:
      return ms160;
    case StreamingChunkSize::ms320:
      return ms320;
    case StreamingChunkSize::ms1600:
      return ms1600;
  }
  // Reached only by a value outside the three enumerators, such as a cast integer.
  return ms160;
}

}  // namespace tessaphon
