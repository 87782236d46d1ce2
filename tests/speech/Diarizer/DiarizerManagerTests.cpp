// The online pipeline on the fixture models and the 36 s fixture recording, whole and in pieces:
// speakers, turns and quality scores as the recording predicts, scored with NIST md-eval; debug
// output; refused settings; failing models; known speakers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>

#include "platform/base/TextFormat.h"
#include "speech/Diarizer/Core/DiarizerError.h"
#include "speech/Diarizer/Core/DiarizerManager.h"
#include "tests/speech/Diarizer/DiarizerRecording.h"
#include "tests/speech/Diarizer/DiarizerTestSupport.h"

namespace tessaphon {
namespace {

namespace fs = std::filesystem;
using testing::fixtureEmbeddingModel;
using testing::fixtureSegmentationModel;
using testing::fixtureTones;
using testing::fixtureVariant;
using testing::renderTones;
using Kind = DiarizerError::Kind;
using testing::kindOf;

DiarizerModels fixtureModels(const fs::path& segmentation = fixtureSegmentationModel(),
                             const fs::path& embedding = fixtureEmbeddingModel()) {
  return DiarizerModels::load(segmentation, embedding);
}

std::unique_ptr<DiarizerManager> readyManager(DiarizerConfig config = DiarizerConfig::defaults(),
                                              const fs::path& embedding = fixtureEmbeddingModel()) {
  auto manager = std::make_unique<DiarizerManager>(config);
  manager->initialize(fixtureModels(fixtureSegmentationModel(), embedding));
  return manager;
}

const std::vector<float>& recording() {
  static const std::vector<float> samples =
      renderTones(fixtureTones(), testing::fixtureSeconds);
  return samples;
}

// Frames of a turn on the 0.016875 s grid.
std::int64_t framesOf(const TimedSpeakerSegment& s) {
  return std::llround((static_cast<double>(s.endTimeSeconds()) - s.startTimeSeconds()) / 0.016875);
}

// The turns as (speaker, tone index): every turn must lie on its tone, starting at most one frame
// window early (the first window that reaches the tone) and ending at most one step late.
void expectTurnsOnTones(const std::vector<TimedSpeakerSegment>& segments,
                        const std::vector<std::string>& expectedSpeakers, double offset = 0) {
  const auto& tones = fixtureTones();
  ASSERT_EQ(segments.size(), tones.size());
  ASSERT_EQ(expectedSpeakers.size(), tones.size());
  for (std::size_t i = 0; i < tones.size(); ++i) {
    SCOPED_TRACE("turn " + std::to_string(i));
    EXPECT_EQ(segments[i].speakerId(), expectedSpeakers[i]);
    const double start = tones[i].start + offset;
    const double end = tones[i].end + offset;
    EXPECT_GE(segments[i].startTimeSeconds(), start - 0.0619375 - 1e-4);
    EXPECT_LE(segments[i].startTimeSeconds(), start + 1e-4);
    EXPECT_GE(segments[i].endTimeSeconds(), end - 1e-4);
    EXPECT_LE(segments[i].endTimeSeconds(), end + 0.016875 + 1e-4);
    EXPECT_EQ(segments[i].embedding().size(), 256u);
  }
}

// Speaker 1 (500 Hz) is made in the first chunk, comes back as local speaker 2 in the second, takes
// the 1250 Hz tone as time only and the 1000 Hz tone as a refinement; 750 Hz is speaker 2, 1750 Hz
// speaker 3. The last chunk's overlap run (amplitude 0.4) counts for local speakers 0 and 1 but
// masks neither, so local 1 gets no turns.
const std::vector<std::string> kExpectedSpeakers = {"1", "2", "2", "1", "1", "1", "3", "1", "1"};

TEST(DiarizerManager, FixtureRecordingWhole) {
  auto manager = readyManager();
  const auto result = manager->performCompleteDiarization(recording());
  expectTurnsOnTones(result.segments, kExpectedSpeakers);
  EXPECT_FALSE(result.speakerDatabase.has_value());
  EXPECT_FALSE(result.timings.has_value());

  // Embedding norms are 10, so quality is the speaker's chunk activity over the turn's frames: 1
  // for a speaker with one turn, above 1 for the last chunk's two turns of one local speaker.
  for (std::size_t i = 0; i + 2 < result.segments.size(); ++i) {
    EXPECT_NEAR(result.segments[i].qualityScore(), 1.0f, 1e-4) << i;
  }
  const auto& overlapTurn = result.segments[7];
  const auto& lastTurn = result.segments[8];
  const double activity = static_cast<double>(framesOf(overlapTurn) + framesOf(lastTurn));
  EXPECT_NEAR(overlapTurn.qualityScore(), activity / framesOf(overlapTurn), 1e-3);
  EXPECT_NEAR(lastTurn.qualityScore(), activity / framesOf(lastTurn), 1e-3);
  EXPECT_GT(lastTurn.qualityScore(), 2.0f);

  // All three outcomes of the database: speaker 1 absorbed four segments and the time of a fifth.
  const auto& db = manager->speakerManager();
  EXPECT_EQ(db.speakerIds(), (std::vector<std::string>{"1", "2", "3"}));
  const auto one = *db.getSpeaker("1");
  EXPECT_EQ(one.updateCount(), 4);
  EXPECT_EQ(one.rawEmbeddings().size(), 4u);
  const double turnSeconds = [&] {
    double total = 0;
    for (std::size_t i : {0, 3, 4, 5}) total += result.segments[i].durationSeconds();
    return total + overlapTurn.durationSeconds() + lastTurn.durationSeconds();
  }();
  EXPECT_NEAR(one.duration(), turnSeconds, 0.05);
  EXPECT_EQ(db.getSpeaker("2")->updateCount(), 2);
  EXPECT_EQ(db.getSpeaker("3")->updateCount(), 1);
}

TEST(DiarizerManager, FixtureRecordingInPiecesKeepsItsSpeakers) {
  auto whole = readyManager()->performCompleteDiarization(recording());
  auto manager = readyManager();
  std::vector<TimedSpeakerSegment> pieces;
  for (std::size_t start = 0; start < recording().size(); start += 160000) {
    const std::size_t length = std::min<std::size_t>(160000, recording().size() - start);
    const auto part = manager->performCompleteDiarization(
        std::span<const float>(recording()).subspan(start, length), 16000,
        static_cast<double>(start) / 16000.0);
    pieces.insert(pieces.end(), part.segments.begin(), part.segments.end());
  }
  ASSERT_EQ(pieces.size(), whole.segments.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].speakerId(), whole.segments[i].speakerId());
    EXPECT_EQ(pieces[i].startTimeSeconds(), whole.segments[i].startTimeSeconds());
    EXPECT_EQ(pieces[i].endTimeSeconds(), whole.segments[i].endTimeSeconds());
    EXPECT_EQ(pieces[i].qualityScore(), whole.segments[i].qualityScore());
  }
  // A time offset moves every turn.
  const auto shifted = readyManager()->performCompleteDiarization(recording(), 16000, 100.0);
  expectTurnsOnTones(shifted.segments, kExpectedSpeakers, 100.0);
}

std::string rttm(const std::vector<std::tuple<std::string, double, double>>& turns) {
  std::string out;
  for (const auto& [speaker, start, end] : turns) {
    out += "SPEAKER fixture 1 " + text::fixed(start, 3) + " " + text::fixed(end - start, 3) +
           " <NA> <NA> " + speaker + " <NA> <NA>\n";
  }
  return out;
}

TEST(DiarizerManager, FixtureRecordingScoresNoDiarizationErrorWithMdEval) {
  const fs::path mdEval = "/usr/lib/sctk/bin/md-eval.pl";
  ASSERT_TRUE(fs::exists(mdEval)) << "Debian package sctk is missing (tools/setup.sh)";
  const auto result = readyManager()->performCompleteDiarization(recording());
  std::vector<std::tuple<std::string, double, double>> truth, found;
  for (const auto& tone : fixtureTones()) truth.emplace_back(tone.truthSpeaker, tone.start, tone.end);
  for (const auto& s : result.segments) {
    found.emplace_back("spk" + s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds());
  }
  testing::TempDir dir;
  testing::writeFileText(dir / "truth.rttm", rttm(truth));
  testing::writeFileText(dir / "result.rttm", rttm(found));
  const std::string command = "perl " + testing::shellQuote(mdEval.string()) + " -c 0.25 -r " +
                              testing::shellQuote((dir / "truth.rttm").string()) + " -s " +
                              testing::shellQuote((dir / "result.rttm").string()) + " > " +
                              testing::shellQuote((dir / "score.txt").string()) + " 2>&1";
  ASSERT_EQ(testing::runCommand(command), 0);
  const auto bytes = testing::readFileBytes(dir / "score.txt");
  const std::string score(bytes.begin(), bytes.end());
  std::smatch match;
  ASSERT_TRUE(std::regex_search(score, match,
                                std::regex(R"(OVERALL SPEAKER DIARIZATION ERROR = ([0-9.]+) percent)")))
      << score;
  EXPECT_EQ(std::stod(match[1].str()), 0.0) << score;
}

TEST(DiarizerManager, DebugModeCarriesTheDatabaseAndTimings) {
  DiarizerConfig config;
  config.debugMode = true;
  auto models = fixtureModels();
  models.compilationDuration = 2.5;  // whatever the load took, the timings repeat it
  auto manager = std::make_unique<DiarizerManager>(config);
  manager->initialize(models);
  const auto result = manager->performCompleteDiarization(recording());
  ASSERT_TRUE(result.speakerDatabase.has_value());
  ASSERT_TRUE(result.timings.has_value());
  const auto speakers = manager->speakerManager().getAllSpeakers();
  ASSERT_EQ(result.speakerDatabase->size(), 3u);
  for (const auto& [id, embedding] : *result.speakerDatabase) {
    EXPECT_EQ(embedding, speakers.at(id).currentEmbedding()) << id;
  }
  const auto& t = *result.timings;
  EXPECT_EQ(t.audioLoadingSeconds(), 0.0);
  EXPECT_GT(t.segmentationSeconds(), 0.0);
  EXPECT_GT(t.embeddingExtractionSeconds(), 0.0);
  EXPECT_GE(t.speakerClusteringSeconds(), 0.0);
  EXPECT_GE(t.postProcessingSeconds(), 0.0);
  const double compilation = models.compilationDuration;
  EXPECT_EQ(t.modelCompilationSeconds(), compilation);

  // Empty input: no turns, but the database and zero stage sums; the compilation time repeats.
  const auto empty = manager->performCompleteDiarization(std::vector<float>{});
  EXPECT_TRUE(empty.segments.empty());
  ASSERT_TRUE(empty.timings.has_value());
  EXPECT_EQ(empty.timings->modelCompilationSeconds(), compilation);
  EXPECT_EQ(empty.timings->segmentationSeconds(), 0.0);
  EXPECT_EQ(empty.timings->totalInferenceSeconds(), 0.0);
  EXPECT_EQ(empty.speakerDatabase->size(), 3u);
}

TEST(DiarizerManager, ChunkingOfTheInput) {
  // 15 s: two chunks, the second zero-padded; a tone at 12-14.5 s is found in the second.
  const auto audio = renderTones({{12.0, 14.5, 500, 0.1f, ""}}, 15.0);
  const auto result = readyManager()->performCompleteDiarization(audio, 16000, 5.0);
  ASSERT_EQ(result.segments.size(), 1u);
  EXPECT_NEAR(result.segments[0].startTimeSeconds(), 17.0, 0.07);

  // Overlapping chunks every 8 s report the shared seconds twice.
  DiarizerConfig overlapping;
  overlapping.chunkOverlap = 2.0f;
  const auto shared = renderTones({{8.3, 9.8, 500, 0.1f, ""}}, 16.0);
  const auto twice = readyManager(overlapping)->performCompleteDiarization(shared);
  ASSERT_EQ(twice.segments.size(), 2u);
  EXPECT_EQ(twice.segments[0].speakerId(), twice.segments[1].speakerId());
  EXPECT_NEAR(twice.segments[0].startTimeSeconds(), twice.segments[1].startTimeSeconds(), 0.02);

  // 9.5 s chunks are 10 s; an overlap above the duration processes nothing.
  DiarizerConfig rounded;
  rounded.chunkDuration = 9.5f;
  EXPECT_EQ(readyManager(rounded)->performCompleteDiarization(audio).segments.size(), 1u);
  DiarizerConfig backwards;
  backwards.chunkDuration = 5.0f;
  backwards.chunkOverlap = 7.0f;
  auto none = readyManager(backwards);
  EXPECT_TRUE(none->performCompleteDiarization(recording()).segments.empty());
  EXPECT_EQ(none->speakerManager().speakerCount(), 0);
}

TEST(DiarizerManager, DatabaseThresholdsComeFromTheConfiguration) {
  DiarizerConfig config;
  config.minSpeechDuration = 1.5f;
  config.minEmbeddingUpdateDuration = 3.0f;
  const DiarizerManager manager(config);
  const auto& db = manager.speakerManager();
  // Single-precision products: 0.7 x 1.2 is 0.84000003, the value equal-distance rules meet.
  EXPECT_EQ(db.speakerThreshold(), 0.7f * 1.2f);
  EXPECT_EQ(db.embeddingThreshold(), 0.7f * 0.8f);
  EXPECT_EQ(db.minSpeechDuration(), 1.5f);
  EXPECT_EQ(db.minEmbeddingUpdateDuration(), 3.0f);
}

TEST(DiarizerManager, RefusedCallsAndLifecycle) {
  DiarizerManager fresh;
  EXPECT_FALSE(fresh.isAvailable());
  EXPECT_EQ(fresh.segmentationModel(), nullptr);
  EXPECT_EQ(kindOf([&] { fresh.performCompleteDiarization(std::vector<float>{}); }),
            Kind::notInitialized);

  auto manager = readyManager();
  EXPECT_TRUE(manager->isAvailable());
  EXPECT_EQ(kindOf([&] { manager->performCompleteDiarization(recording(), 44100); }),
            Kind::invalidAudioData);
  manager->performCompleteDiarization(recording());
  manager->cleanup();
  EXPECT_FALSE(manager->isAvailable());
  EXPECT_EQ(manager->speakerManager().speakerCount(), 3);  // the database stays
  EXPECT_EQ(kindOf([&] { manager->performCompleteDiarization(recording()); }),
            Kind::notInitialized);
  manager->initialize(fixtureModels());
  manager->setEmbeddingExtractor(nullptr);
  EXPECT_EQ(kindOf([&] { manager->performCompleteDiarization(recording()); }),
            Kind::notInitialized);

  const struct {
    const char* name;
    float duration;
    float overlap;
  } refused[] = {{"step of 0", 3.0f, 3.0f}, {"chunk above 160000", 12.0f, 0.0f},
                 {"overflow", 3e18f, 0.0f}};
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    DiarizerConfig config;
    config.chunkDuration = row.duration;
    config.chunkOverlap = row.overlap;
    auto m = readyManager(config);
    EXPECT_EQ(kindOf([&] { m->performCompleteDiarization(recording()); }), Kind::processingFailed);
  }
}

TEST(DiarizerManager, ASegmentationWithoutFramesFails) {
  DiarizerManager manager;
  manager.initialize(fixtureModels(fixtureVariant("seg_no_frames")));
  try {
    manager.performCompleteDiarization(recording());
    ADD_FAILURE() << "no failure";
  } catch (const DiarizerError& error) {
    EXPECT_EQ(error.kind(), Kind::processingFailed);
    EXPECT_STREQ(error.what(), "Processing failed: Segmentation produced no frames");
  }
}

TEST(DiarizerManager, EmbeddingModelsThatAnswerBadly) {
  // No "embedding" output is a failure, not a run without speakers.
  auto missing = readyManager(DiarizerConfig::defaults(), fixtureVariant("emb_no_embedding"));
  EXPECT_EQ(kindOf([&] { missing->performCompleteDiarization(recording()); }),
            Kind::embeddingExtractionFailed);
  // Embeddings of norm 0.05 are rejected by the embedding check: no speakers, no turns.
  auto tiny = readyManager(DiarizerConfig::defaults(), fixtureVariant("emb_tiny_norm"));
  EXPECT_TRUE(tiny->performCompleteDiarization(recording()).segments.empty());
  EXPECT_EQ(tiny->speakerManager().speakerCount(), 0);
  // Norm 5 halves every quality score.
  auto half = readyManager(DiarizerConfig::defaults(), fixtureVariant("emb_norm5"));
  const auto result = half->performCompleteDiarization(recording());
  ASSERT_EQ(result.segments.size(), fixtureTones().size());
  EXPECT_NEAR(result.segments[0].qualityScore(), 0.5f, 1e-3);
}

TEST(DiarizerManager, ActivityMustExceedTheMinimumFrames) {
  // A 0.4 s tone: measure its activity, then ask for exactly that many frames.
  const auto audio = renderTones({{2.0, 2.4, 500, 0.1f, ""}}, 10.0);
  DiarizerConfig config;
  config.minSpeechDuration = 0.1f;
  config.minActiveFramesCount = 1.0f;
  auto probe = readyManager(config);
  ASSERT_EQ(probe->performCompleteDiarization(audio).segments.size(), 1u);
  const float activity =
      std::round(probe->speakerManager().getSpeaker("1")->duration() / 0.016875f);
  const struct {
    float minFrames;
    bool assigned;
  } rows[] = {{activity, false}, {activity - 0.5f, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.minFrames);
    config.minActiveFramesCount = row.minFrames;
    auto manager = readyManager(config);
    const auto result = manager->performCompleteDiarization(audio);
    EXPECT_EQ(manager->speakerManager().speakerCount(), row.assigned ? 1 : 0);
    EXPECT_EQ(result.segments.size(), row.assigned ? 1u : 0u);
  }
}

TEST(DiarizerManager, KnownSpeakersNameTheTurns) {
  // Take the embedding of a 500 Hz tone and hand it in as speaker 7.
  auto probe = readyManager();
  probe->performCompleteDiarization(recording());
  Speaker seven("7", "Seven", probe->speakerManager().getSpeaker("1")->currentEmbedding());
  auto manager = readyManager();
  manager->initializeKnownSpeakers({seven});
  const auto result = manager->performCompleteDiarization(recording());
  ASSERT_EQ(result.segments.size(), fixtureTones().size());
  EXPECT_EQ(result.segments[0].speakerId(), "7");
  EXPECT_EQ(result.segments[1].speakerId(), "8");  // the next free number
  EXPECT_EQ(result.segments[6].speakerId(), "9");
  EXPECT_EQ(manager->speakerManager().getSpeaker("7")->name(), "Seven");
}

// Bursts of NaN and infinity count as silence: the turns are those of the clean recording, and
// the log says so once per call.
TEST(DiarizerManager, NonFiniteSamplesCountAsSilence) {
  testing::LogCapture log;
  std::vector<float> corrupt = recording();
  // In the silences between the tones.
  const auto burst = [&](double from, double seconds, float value) {
    const auto start = static_cast<std::ptrdiff_t>(from * 16000);
    std::fill_n(corrupt.begin() + start, static_cast<std::ptrdiff_t>(seconds * 16000), value);
  };
  burst(9.3, 1.0, std::numeric_limits<float>::quiet_NaN());  // across the first chunk boundary
  burst(19.3, 1.0, std::numeric_limits<float>::infinity());
  burst(33.25, 0.5, -std::numeric_limits<float>::infinity());
  auto manager = readyManager();
  const auto result = manager->performCompleteDiarization(corrupt);
  expectTurnsOnTones(result.segments, kExpectedSpeakers);
  // 1 s + 1 s + 0.5 s of bad samples, reported together once.
  const std::string warning =
      "Treating 40000 NaN or infinite samples as silence (reported once per call)";
  const auto messages = log.messages("Diarizer");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), warning), 1);

  log.clear();
  (void)manager->performCompleteDiarization(recording());
  for (const auto& message : log.messages("Diarizer")) {
    EXPECT_EQ(message.rfind("Treating ", 0), std::string::npos) << message;
  }
  (void)manager->performCompleteDiarization(corrupt, 16000, 36.0);
  EXPECT_TRUE(log.contains("Diarizer", warning));
}

// Settings that would leave audio unanalysed or give turns no time are refused.
TEST(DiarizerManager, NegativeOverlapsAndUnusableTimeOffsetsAreRefused) {
  DiarizerConfig gaps;
  gaps.chunkDuration = 10.0f;
  gaps.chunkOverlap = -5.0f;  // 5 s of every 15 s never analysed
  auto gapped = readyManager(gaps);
  EXPECT_EQ(kindOf([&] { gapped->performCompleteDiarization(recording()); }),
            Kind::processingFailed);
  EXPECT_EQ(gapped->speakerManager().speakerCount(), 0);

  auto manager = readyManager();
  for (const double atTime :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), 1e300, -1e300, 2e9}) {
    SCOPED_TRACE(atTime);
    EXPECT_EQ(kindOf([&] { manager->performCompleteDiarization(recording(), 16000, atTime); }),
              Kind::processingFailed);
  }
  EXPECT_EQ(manager->speakerManager().speakerCount(), 0);
  // The largest offset still gives every turn.
  const auto late = manager->performCompleteDiarization(recording(), 16000, 1e9);
  EXPECT_EQ(late.segments.size(), fixtureTones().size());
}

}  // namespace
}  // namespace tessaphon
