/*
 * Checks the exception type of the diarizer: the number behind each kind, the text it reports and
 * its use through std::exception. One table drives the first test, with the error built by its
 * named factory beside the kind and the description expected of it. The other tests cover the
 * message carried by a processing failure and the path through throw and catch.
 */
#include <gtest/gtest.h>

#include <string>

#include "speech/Diarizer/Core/DiarizerError.h"

namespace tessaphon {
namespace {

using Kind = DiarizerError::Kind;

TEST(DiarizerError, CasesInOrderWithTheirDescriptions) {
  const struct {
    DiarizerError error;
    Kind kind;
    const char* description;
  } rows[] = {
      {DiarizerError::processingFailed("Missing segments output from segmentation model"),
       Kind::processingFailed,
       "Processing failed: Missing segments output from segmentation model"},
      {DiarizerError::notInitialized(), Kind::notInitialized,
       "Diarization system not initialized. Call initialize() first."},
      {DiarizerError::modelDownloadFailed(), Kind::modelDownloadFailed,
       "Failed to download required models."},
      {DiarizerError::modelCompilationFailed(), Kind::modelCompilationFailed,
       "Failed to compile CoreML models."},
      {DiarizerError::embeddingExtractionFailed(), Kind::embeddingExtractionFailed,
       "Failed to extract speaker embedding from audio."},
      {DiarizerError::invalidAudioData(), Kind::invalidAudioData, "Invalid audio data provided."},
      {DiarizerError::memoryAllocationFailed(), Kind::memoryAllocationFailed,
       "Failed to allocate ANE-aligned memory."},
      {DiarizerError::invalidArrayBounds(), Kind::invalidArrayBounds,
       "Array bounds exceeded for zero-copy view."},
  };
  // Counts up from 0 with the rows, so each kind must keep its numeric value. Inserting a kind in
  // the middle or reordering them fails here.
  int order = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(static_cast<int>(row.kind), order++);
    EXPECT_EQ(row.error.kind(), row.kind);
    EXPECT_STREQ(row.error.what(), row.description);
    EXPECT_EQ(row.error.localizedDescription(), row.description);
    // A kind alone also makes an error, without going through the factory, and must come back
    // unchanged.
    EXPECT_EQ(DiarizerError(row.kind).kind(), row.kind);
  }
}

TEST(DiarizerError, ProcessingFailedCarriesItsMessage) {
  const auto error = DiarizerError::processingFailed("");
  EXPECT_STREQ(error.what(), "Processing failed: ");
  // The message comes back raw, line break included; the "Processing failed: " prefix belongs to
  // what() alone.
  EXPECT_EQ(DiarizerError::processingFailed("x\ny").message(), "x\ny");
  EXPECT_EQ(DiarizerError::notInitialized().message(), "");
}

TEST(DiarizerError, IsThrownAndCaughtAsAnException) {
  // Caught by reference to the base class, so what() must be found through the virtual call. The
  // return keeps a successful catch from reaching FAIL.
  try {
    throw DiarizerError::invalidArrayBounds();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Array bounds exceeded for zero-copy view.");
    return;
  }
  FAIL() << "not caught";
}

}  // namespace
}  // namespace tessaphon
