// Streams of several utterances, fed as uneven 48 kHz buffers, through each chunk size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/speech/ASR/Streaming/EouTestSupport.h"

namespace tessaphon {
namespace {

using eoutest::Level;

struct Segment {
  Level level;
  double blocks;  // in shifts of the chunk size
};

// 48 kHz samples of the segments; boundaries fall half-way between two chunk starts, so which
// chunks hear a segment does not hang on a few samples of resampling.
std::vector<float> stream48k(const std::vector<Segment>& segments, std::int64_t shift) {
  std::vector<float> samples;
  for (const auto& s : segments) {
    const auto part = eoutest::signal(
        s.level, static_cast<std::size_t>(s.blocks * static_cast<double>(shift) * 3.0), 48000);
    samples.insert(samples.end(), part.begin(), part.end());
  }
  return samples;
}

// Feeds the stream in buffers of uneven lengths, as a capture device would hand them over.
void feed(StreamingEouAsrManager& asr, const std::vector<float>& samples) {
  static const std::size_t sizes[] = {4096, 1000, 4801, 333, 2890, 7777, 12, 3000};
  std::size_t at = 0;
  for (std::size_t i = 0; at < samples.size(); ++i) {
    const std::size_t n = std::min(sizes[i % std::size(sizes)], samples.size() - at);
    const std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                  samples.begin() + static_cast<std::ptrdiff_t>(at + n));
    EXPECT_EQ(asr.process(*eoutest::buffer(part, 48000)), "");
    at += n;
  }
}

struct StreamCase {
  StreamingChunkSize size;
  std::int64_t shiftMs;
  // Silent chunks after the first one of a run until the utterance end is confirmed at 1280 ms.
  std::int64_t debounceChunks;
  std::int64_t chunkMs;  // the chunk's own length, as the start-up line gives it
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << geometry(c.size).modelSubdirectory; }

class EouStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(EouStream, ReportsGrowingTextAndOneUtteranceEndPerResetAfterTheDebounce) {
  const StreamCase c = GetParam();
  const std::int64_t n = c.debounceChunks;
  const auto shift = geometry(c.size).shiftSamples;
  auto log = std::make_shared<logging::RecordingBackend>();
  logging::ScopedLogBackend scoped(log);
  StreamingEouAsrManager asr({}, c.size, 1280);
  eoutest::Recorder recorder;
  recorder.attach(asr);
  EXPECT_TRUE(eoutest::logged(*log, "Initialized with chunk size: " + std::to_string(c.chunkMs) +
                                        "ms, EOU debounce: 1280ms"));
  asr.loadModels(eoutest::modelFolder(c.size));

  // Chunk k hears blocks k and k + 1. Utterance 1 is heard by chunks 1 to 5, and the silence
  // after it from chunk 6 on; utterance 2, after the end was confirmed, by chunks n + 7 to
  // n + 10, and no second end is reported for it.
  feed(asr, stream48k({{Level::silence, 2.5},
                       {Level::loud, 3},
                       {Level::silence, 3.0 + static_cast<double>(n)},
                       {Level::loud, 2},
                       {Level::silence, 3.0 + static_cast<double>(n)}},
                      shift));
  std::vector<std::string> pieces;
  std::vector<std::string> expectedPartials;
  for (std::int64_t k = 1; k <= 5; ++k) {
    pieces.push_back(eoutest::loudText(k));
    expectedPartials.push_back(eoutest::joined(pieces));
  }
  const std::string firstUtterance = eoutest::joined(pieces);
  for (std::int64_t k = n + 7; k <= n + 10; ++k) {
    pieces.push_back(eoutest::loudText(k));
    expectedPartials.push_back(eoutest::joined(pieces));
  }
  EXPECT_EQ(recorder.partialTexts(), expectedPartials);
  EXPECT_EQ(recorder.eouTexts(), std::vector<std::string>{firstUtterance});
  EXPECT_TRUE(asr.eouDetected());
  const std::string debounced = std::to_string(n * c.shiftMs) + "ms silence";
  EXPECT_TRUE(eoutest::logged(*log, "EOU candidate at chunk 6, starting debounce timer"));
  EXPECT_TRUE(eoutest::logged(
      *log, "EOU confirmed at chunk " + std::to_string(6 + n) + " after " + debounced));

  // After a reset the next utterance end is reported again. Medium chunks end on the token after
  // their own tokens and a pause of n silent chunks stays below the debounce time, so neither
  // confirms: the run that does starts after the loud part.
  asr.reset();
  EXPECT_FALSE(asr.eouDetected());
  log->clear();
  feed(asr, stream48k({{Level::medium, 3.5},
                       {Level::silence, 2.0 + static_cast<double>(n)},
                       {Level::loud, 2},
                       {Level::silence, 3.0 + static_cast<double>(n)}},
                      shift));
  pieces.clear();
  for (std::int64_t k = 0; k <= 3; ++k) pieces.push_back(eoutest::mediumText(k));
  for (std::int64_t k = n + 4; k <= n + 7; ++k) pieces.push_back(eoutest::loudText(k));
  const std::string secondUtterance = eoutest::joined(pieces);
  const auto eouTexts = recorder.eouTexts();
  ASSERT_EQ(eouTexts.size(), 2u);
  EXPECT_EQ(eouTexts[1], secondUtterance);
  EXPECT_EQ(recorder.partialTexts().back(), secondUtterance);
  EXPECT_EQ(recorder.partialTexts().size(), expectedPartials.size() + 8);
  EXPECT_TRUE(eoutest::logged(
      *log, "EOU confirmed at chunk " + std::to_string(8 + 2 * n) + " after " + debounced));
  for (const auto& message : eoutest::eouLogMessages(*log)) {
    if (message.rfind("EOU confirmed", 0) == 0) {
      EXPECT_EQ(message,
                "EOU confirmed at chunk " + std::to_string(8 + 2 * n) + " after " + debounced);
    }
  }

  // finish() hands over the text since the reset; the remaining silence adds nothing.
  EXPECT_EQ(asr.finish(), secondUtterance);
  EXPECT_EQ(asr.finish(), "");

  // finish() does not end the utterance state: a further utterance and its silence, without a
  // reset, report their text but no end.
  EXPECT_TRUE(asr.eouDetected());
  feed(asr, stream48k({{Level::loud, 2}, {Level::silence, 3.0 + static_cast<double>(n)}}, shift));
  EXPECT_TRUE(asr.eouDetected());
  EXPECT_EQ(recorder.eouTexts().size(), 2u);
  EXPECT_GT(recorder.partialTexts().size(), expectedPartials.size() + 8);
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, EouStream,
                         ::testing::Values(StreamCase{StreamingChunkSize::ms160, 80, 16, 160},
                                           StreamCase{StreamingChunkSize::ms320, 320, 4, 630},
                                           StreamCase{StreamingChunkSize::ms1600, 1600, 1, 3183}),
                         [](const auto& info) {
                           return std::string(geometry(info.param.size).modelSubdirectory);
                         });

}  // namespace
}  // namespace tessaphon
