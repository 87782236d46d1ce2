// The whole offline pipeline on the fixture models (tests/fixtures/offline_diarizer_models.py)
// with recordings whose turns are known: speaker counts, turns, DER from md-eval, speaker-count
// bounds, the three kinds of input, the temporary sample file and the embedding export.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/PlatformError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "speech/Shared/ModelRegistry.h"
#include "speech/Shared/Repo.h"
#include "speech/Shared/RepositoryLock.h"
#include "tests/speech/Diarizer/Offline/OfflineRecording.h"
#include "tests/speech/Diarizer/Offline/OfflineTestSupport.h"
#include "tests/support/FakeHub.h"

namespace tessaphon {
namespace {

namespace fs = std::filesystem;
using testing::Turn;

// The fixture model set, loaded once through the model store from a prepared cache.
const OfflineDiarizerModels& fixtureModels() {
  // The initialiser runs once, on the first call. The folder is itself static and is finished
  // before the models are, so it is destroyed after them and outlives every use of the set.
  static const OfflineDiarizerModels models = [] {
    static testing::TempDir root;
    testing::populateOfflineModelsRoot(root.path(), true);
    return OfflineDiarizerModels::load(root.path());
  }();
  return models;
}

// Each call gives a fresh manager that shares the one fixture set, so a test can vary the
// configuration without loading models again or inheriting state from an earlier run.
OfflineDiarizerManager manager(const OfflineDiarizerConfig& config = testing::fixtureConfig()) {
  OfflineDiarizerManager m(config);
  m.initialize(fixtureModels());
  return m;
}

// A synthetic recording and what is known about it: the length in seconds, the turns as start, end
// and speaker index, and the number of distinct speakers a run has to find.
struct Recording {
  const char* name;
  double seconds;
  std::vector<Turn> turns;
  int speakers;
};

// Every recording has an overlap of 0.4 s and a speaker who comes back after a long absence.
const std::vector<Recording>& recordings() {
  // Tests pick entries by position: [0] must stay the recording with two speakers and [1] the one
  // with three. New recordings belong at the end.
  static const std::vector<Recording> all = {
      {"two speakers", 24.0,
       {{0.0, 3.0, 0}, {2.6, 6.0, 1}, {6.4, 9.0, 0}, {9.0, 19.6, 1}, {20.0, 23.0, 0}}, 2},
      {"three speakers", 30.0,
       {{0.0, 3.0, 0}, {3.0, 6.0, 1}, {5.6, 8.0, 2}, {8.4, 11.0, 0}, {11.0, 14.0, 1},
        {14.0, 17.0, 2}, {17.6, 25.0, 1}, {26.0, 29.0, 0}},
       3},
      {"five speakers", 34.0,
       {{0.0, 3.0, 0}, {3.0, 6.0, 1}, {6.0, 9.0, 2}, {11.2, 14.0, 3}, {14.0, 17.0, 4},
        {16.6, 19.0, 2}, {25.0, 28.0, 0}, {30.4, 33.0, 3}},
       5},
  };
  return all;
}

// RTTM lines for md-eval: SPEAKER <file> 1 <start> <duration> <NA> <NA> <speaker> <NA> <NA>.
std::string rttmLine(const std::string& speaker, double start, double end) {
  char line[256];
  // The format takes a duration where the turn has an end: a turn from 2.6 to 6.0 is written as
  // "2.600 3.400".
  std::snprintf(line, sizeof line, "SPEAKER rec 1 %.3f %.3f <NA> <NA> %s <NA> <NA>\n", start,
                end - start, speaker.c_str());
  return line;
}

// The diarization error rate in percent that md-eval reports at a 0.25 s collar.
double diarizationError(const std::vector<Turn>& truth, const DiarizationResult& result) {
  const testing::TempDir dir;
  std::string reference, hypothesis;
  // The reference names T0, T1 and so on need not match the ids of the result, since md-eval looks
  // for the best one-to-one mapping between the two sets of speakers before it scores.
  for (const auto& t : truth) reference += rttmLine("T" + std::to_string(t.speaker), t.start, t.end);
  for (const auto& s : result.segments) {
    hypothesis += rttmLine(s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds());
  }
  testing::writeFileText(dir / "ref.rttm", reference);
  testing::writeFileText(dir / "hyp.rttm", hypothesis);
  const auto report = dir / "report.txt";
  // The collar is what lets a timeline without overlaps score zero against a truth that has them.
  // With turns 0.0-3.0 and 2.6-6.0, the 0.25 s on either side of the boundaries at 2.6 and 3.0
  // leave 2.35 to 3.25 unscored, which covers the whole overlap. An overlap longer than 0.5 s
  // would leave a scored middle and raise the rate.
  const int status = testing::runCommand(
      "perl /usr/lib/sctk/bin/md-eval.pl -r " + testing::shellQuote((dir / "ref.rttm").string()) +
      " -s " + testing::shellQuote((dir / "hyp.rttm").string()) + " -c 0.25 > " +
      testing::shellQuote(report.string()) + " 2>&1");
  // A check that does not return: the report also holds what md-eval wrote to standard error, and
  // the failure below prints it.
  EXPECT_EQ(status, 0);
  std::ifstream in(report);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch match;
  const std::regex der(R"(OVERALL SPEAKER DIARIZATION ERROR = ([0-9.]+) percent)");
  if (!std::regex_search(text, match, der)) {
    ADD_FAILURE() << "no DER in md-eval's report:\n" << text;
    // The fatal assertions of gtest cannot be used in a function that returns a value, so a
    // missing rate is reported as 100, which also fails the callers that expect 0.
    return 100;
  }
  return std::stod(match[1].str());
}

// What the timeline must be: the truth with each turn starting where the previous one ended
// when they overlap (overlaps are excluded from the timeline).
std::vector<Turn> expectedTurns(std::vector<Turn> truth) {
  // Works on its own copy, as the parameter is passed by value. The loop below compares each turn
  // with the one before it and so needs them in order of start.
  std::sort(truth.begin(), truth.end(), [](const Turn& a, const Turn& b) { return a.start < b.start; });
  std::vector<Turn> out;
  for (auto t : truth) {
    // The earlier speaker keeps the overlap: {0.0, 3.0} and {2.6, 6.0} become {0.0, 3.0} and {3.0,
    // 6.0}. Gaps stay as they are. No turn may lie wholly inside an earlier one, or its start
    // would be moved past its own end.
    if (!out.empty() && out.back().end > t.start) t.start = out.back().end;
    out.push_back(t);
  }
  return out;
}

// The distinct speakers of a result: one who returns after an absence counts once, however many
// segments they have.
std::set<std::string> speakerIds(const DiarizationResult& result) {
  std::set<std::string> ids;
  for (const auto& s : result.segments) ids.insert(s.speakerId());
  return ids;
}

// Checks the full result of each recording, from the speaker count through the single turns and
// the scored error to the speaker database and the timings.
TEST(OfflineDiarizerManagerTest, RecordingsGiveTheirSpeakersAndTurns) {
  for (const auto& recording : recordings()) {
    SCOPED_TRACE(recording.name);
    auto m = manager();
    const auto result = m.process(testing::makeRecording(recording.seconds, recording.turns));
    EXPECT_EQ(speakerIds(result).size(), static_cast<std::size_t>(recording.speakers));

    // Every turn, in order, by one result speaker per true speaker.
    const auto expected = expectedTurns(recording.turns);
    // Fatal, because the loop below pairs segments and expected turns by index.
    ASSERT_EQ(result.segments.size(), expected.size());
    std::map<int, std::string> nameOf;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& segment = result.segments[i];
      // The tolerance is just over one frame of 0.04 s, the step the export test below uses, so a
      // boundary may be off by one frame but not by two.
      EXPECT_NEAR(segment.startTimeSeconds(), expected[i].start, 0.041);
      EXPECT_NEAR(segment.endTimeSeconds(), expected[i].end, 0.041);
      // The first turn of a true speaker fixes the result id for that speaker, as emplace leaves
      // an existing entry alone, and each later turn must carry the same id. Together with the
      // speaker count above, this also rules out two true speakers sharing one id.
      const auto [it, fresh] = nameOf.emplace(expected[i].speaker, segment.speakerId());
      EXPECT_EQ(it->second, segment.speakerId());
      EXPECT_GT(segment.qualityScore(), 0.5f);
    }
    // Scored against the original turns with their overlaps, not against the trimmed ones, so the
    // check does not depend on expectedTurns.
    EXPECT_DOUBLE_EQ(diarizationError(recording.turns, result), 0.0);

    // The database holds each speaker's centroid, the embedding of its segments.
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), static_cast<std::size_t>(recording.speakers));
    for (const auto& s : result.segments) {
      // An id without an entry makes at() throw, which fails the test.
      const auto& entry = result.speakerDatabase->at(s.speakerId());
      ASSERT_EQ(entry.size(), s.embedding().size());
      for (std::size_t d = 0; d < entry.size(); ++d) {
        // The tolerance grows with the value: 1e-6 around zero, 1e-5 for a value of 9.
        EXPECT_NEAR(entry[d], s.embedding()[d], 1e-6 * (1 + std::fabs(entry[d])));
      }
    }
    ASSERT_TRUE(result.timings);
    // This stage may be too short to measure, so zero is accepted here, while the two model stages
    // must have taken some time.
    EXPECT_GE(result.timings->postProcessingSeconds(), 0.0);
    EXPECT_GT(result.timings->segmentationSeconds(), 0.0);
    EXPECT_GT(result.timings->embeddingExtractionSeconds(), 0.0);
    // Compared exactly, because this time is not measured in the run but carried over from the
    // loaded models.
    EXPECT_EQ(result.timings->modelCompilationSeconds(), fixtureModels().compilationDuration);
  }
}

// The recording has three speakers. A bound that excludes three must change the outcome (exactly
// two, at most two), and one that admits three must leave it alone (at least two, one to four).
TEST(OfflineDiarizerManagerTest, SpeakerCountBoundsAreHonoured) {
  const auto& three = recordings()[1];
  const auto audio = testing::makeRecording(three.seconds, three.turns);
  struct Case {
    const char* name;
    // An empty optional means that this bound is not set.
    std::optional<int> exactly, min, max;
    std::size_t speakers;
  };
  const Case cases[] = {
      {"exactly two", 2, std::nullopt, std::nullopt, 2},
      {"at most two", std::nullopt, std::nullopt, 2, 2},
      {"at least two", std::nullopt, 2, std::nullopt, 3},
      {"between one and four", std::nullopt, 1, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new configuration for each case, so no bound carries over to the next one.
    auto config = testing::fixtureConfig();
    config.clustering.numSpeakers = c.exactly;
    config.clustering.minSpeakers = c.min;
    config.clustering.maxSpeakers = c.max;
    EXPECT_EQ(speakerIds(manager(config).process(audio)).size(), c.speakers);
  }
}

// A clustering that ends with one speaker, either because the threshold joins everything or
// because VBx lets one of two clusters die out (Fa = 0.01 on this recording: its prior falls below
// 1e-7): an exact count of two, or a minimum of two, re-clusters in both cases and finds the two
// speakers.
TEST(OfflineDiarizerManagerTest, ACountBoundSplitsAClusteringThatEndedWithOneSpeaker) {
  const auto& two = recordings()[0];
  const auto audio = testing::makeRecording(two.seconds, two.turns);
  struct Case {
    const char* name;
    double threshold;
    double Fa;
  };
  // Each case sets both values, so that one cause alone brings the clustering down to a single
  // speaker: the very low threshold in the first, the low Fa in the second.
  for (const Case& c : {Case{"threshold joins everything", 0.001, 0.07},
                        Case{"VBx keeps one cluster", 0.6, 0.01}}) {
    SCOPED_TRACE(c.name);
    auto config = testing::fixtureConfig();
    config.clustering.threshold = c.threshold;
    config.clustering.warmStartFa = c.Fa;
    // Establishes the starting point. If the run without bounds already found two speakers, the
    // runs below would pass without any re-clustering.
    EXPECT_EQ(speakerIds(manager(config).process(audio)).size(), 1u);
    // The call with one argument asks for exactly two speakers; the one with an empty second
    // argument asks for at least two with no upper limit.
    for (const auto& bounded : {config.withSpeakers(2), config.withSpeakers(2, std::nullopt)}) {
      const auto result = manager(bounded).process(audio);
      EXPECT_EQ(speakerIds(result).size(), 2u);
      // The right count could also come from a split in the wrong place. An error of zero shows
      // that the two clusters are the two true speakers.
      EXPECT_DOUBLE_EQ(diarizationError(two.turns, result), 0.0);
    }
  }
}

// Points TMPDIR at a folder for the life of the object and then puts the old state back. The
// environment belongs to the whole process, so no other thread should read or change it meanwhile,
// and scopes must end in the reverse order of their creation.
class TemporaryDirectoryScope {
 public:
  explicit TemporaryDirectoryScope(const fs::path& dir) {
    // Copied into a string before setenv runs, since the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv("TMPDIR")) previous_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TemporaryDirectoryScope() {
    // A variable that was unset before is removed again rather than left empty, which programs may
    // treat differently.
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was not set at all, as opposed to set to an empty string.
  std::optional<std::string> previous_;
};

// A float WAV file: the recording at `rate` on two channels.
void writeStereoFloatWav(const fs::path& path, const std::vector<float>& mono, int rate) {
  std::vector<std::uint8_t> bytes;
  // Least significant byte first, as WAV requires: 0x01020304 is written as 04 03 02 01, whatever
  // the byte order of the host.
  const auto put32 = [&](std::uint32_t v) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  };
  const auto put16 = [&](std::uint16_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(t[i]));
  };
  // One float for each of the two channels, so 8 bytes for each mono sample.
  const auto dataBytes = static_cast<std::uint32_t>(mono.size() * 2 * sizeof(float));
  tag("RIFF");
  // The RIFF size counts everything after this field: 4 bytes for WAVE, 24 for the fmt chunk with
  // its header, 8 for the header of the data chunk, then the samples.
  put32(36 + dataBytes);
  tag("WAVE");
  tag("fmt ");
  put32(16);
  put16(3);  // IEEE float
  // In order: two channels, the sample rate, the bytes per second (44100 * 8 = 352800), the 8
  // bytes of one frame across both channels, and the 32 bits of one sample.
  put16(2);
  put32(static_cast<std::uint32_t>(rate));
  put32(static_cast<std::uint32_t>(rate) * 8);
  put16(8);
  put16(32);
  tag("data");
  put32(dataBytes);
  for (float v : mono) {
    // The bits of the float are written unchanged. Both channels get the same value, so averaging
    // them gives the mono signal back.
    const auto bits = std::bit_cast<std::uint32_t>(v);
    put32(bits);
    put32(bits);
  }
  testing::writeFileBytes(path, bytes);
}

using Span = std::tuple<std::string, float, float>;
// Reduces a result to who spoke when. The times are compared with ==, without a tolerance, so the
// kinds of input have to agree to the last bit.
std::vector<Span> spans(const DiarizationResult& result) {
  std::vector<Span> out;
  for (const auto& s : result.segments) out.emplace_back(s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds());
  return out;
}

// The run on the sample array is the reference. The file and the memory-mapped source must then
// give the same speakers and times, and the file runs must leave the temporary folder empty
// whether they succeed or fail.
TEST(OfflineDiarizerManagerTest, SamplesAFileAndADiskBackedSourceGiveTheSameResult) {
  const auto& three = recordings()[1];
  const auto audio = testing::makeRecording(three.seconds, three.turns);
  const auto fromSamples = manager().process(audio);

  const testing::TempDir dir;
  const testing::TempDir scratch;
  // Declared after the scratch folder, so TMPDIR is restored before that folder is deleted.
  const TemporaryDirectoryScope tmp(scratch.path());
  const fs::path wav = dir / "three.wav";
  // The signal is generated again at 44100 Hz, and on two channels, so this run has to convert its
  // input before it can match the reference.
  writeStereoFloatWav(wav, testing::makeRecording(three.seconds, three.turns, 44100), 44100);
  const auto fromFile = manager().process(wav);
  EXPECT_EQ(spans(fromFile), spans(fromSamples));
  EXPECT_TRUE(fs::is_empty(scratch.path())) << "the temporary sample file is left";

  const fs::path raw = dir / "three.raw";
  // The bare floats in host byte order with no header: the pointers to the first and one past the
  // last sample, read as byte pointers, delimit the content.
  testing::writeFileBytes(raw, std::vector<std::uint8_t>(
                                   reinterpret_cast<const std::uint8_t*>(audio.data()),
                                   reinterpret_cast<const std::uint8_t*>(audio.data() + audio.size())));
  const DiskBackedAudioSampleSource disk(DiskBackedAudioSampleSource::MappedData::mapFile(raw), raw);
  // The caller of this entry states how long loading took. The value must come back unchanged in
  // the timings, and 0.25 has an exact binary form, so it can be compared with ==.
  const auto fromDisk = manager().process(disk, 0.25);
  EXPECT_EQ(spans(fromDisk), spans(fromSamples));
  ASSERT_TRUE(fromDisk.timings);
  EXPECT_EQ(fromDisk.timings->audioLoadingSeconds(), 0.25);

  // A run that fails after the file was decoded still removes it; a file that cannot be read
  // leaves nothing either.
  auto broken = testing::fixtureConfig();
  // A batch size of zero is what makes the run fail.
  broken.embedding.batchSize = 0;
  EXPECT_THROW((void)manager(broken).process(wav), OfflineDiarizationError);
  EXPECT_TRUE(fs::is_empty(scratch.path()));
  testing::writeFileText(dir / "noise.wav", "not audio");
  // The kind of error for unreadable audio is left open here; what matters is that the call throws
  // and that the folder is still empty afterwards.
  EXPECT_ANY_THROW((void)manager().process(dir / "noise.wav"));
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

// Runs the pipeline with an export path set, then checks the file for layout, key order, times,
// vector sizes and clusters, and the folder for leftovers.
TEST(OfflineDiarizerManagerTest, TheExportHoldsEveryEmbeddingWithItsCluster) {
  testing::LogCapture logs;
  const testing::TempDir dir;
  const fs::path path = dir / "embeddings.json";
  // An existing file shows that the export replaces the content: the parse below would fail if
  // "old" were still in it.
  testing::writeFileText(path, "old");
  auto config = testing::fixtureConfig();
  config.embeddingExportPath() = path.string();
  const auto& two = recordings()[0];
  const auto result = manager(config).process(testing::makeRecording(two.seconds, two.turns));

  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
  // The ordered variant keeps the keys as they stand in the file. The plain json type sorts them,
  // which would defeat the comparison with the expected order.
  const auto json = nlohmann::ordered_json::parse(text);
  ASSERT_TRUE(json.is_array());
  ASSERT_FALSE(json.empty());
  const std::vector<std::string> keys = {"chunkIndex", "speakerIndex", "startFrame", "endFrame",
                                         "startTime",  "endTime",      "embedding256", "rho128",
                                         "cluster"};
  std::set<int> clusters;
  for (const auto& record : json) {
    std::vector<std::string> order;
    for (const auto& [key, value] : record.items()) order.push_back(key);
    ASSERT_EQ(order, keys);
    EXPECT_TRUE(record["chunkIndex"].is_number_integer());
    EXPECT_TRUE(record["speakerIndex"].is_number_integer());
    EXPECT_LE(record["startFrame"].get<int>(), record["endFrame"].get<int>());
    // Chunks start 0.4 s apart and frames last 0.04 s. The end frame is inclusive, hence the + 1
    // for the end time: chunk 5 with frames 10 to 19 starts at 2.0 + 0.4 = 2.4 s and ends at 2.0 +
    // 0.8 = 2.8 s.
    const double offset = 0.4 * record["chunkIndex"].get<double>();
    EXPECT_NEAR(record["startTime"].get<double>(), offset + 0.04 * record["startFrame"].get<double>(), 1e-9);
    EXPECT_NEAR(record["endTime"].get<double>(), offset + 0.04 * (record["endFrame"].get<double>() + 1), 1e-9);
    EXPECT_EQ(record["embedding256"].size(), 256u);
    EXPECT_EQ(record["rho128"].size(), 128u);
    clusters.insert(record["cluster"].get<int>());
  }
  // Both speakers are present and nothing else is, so no record carries the -1 that marks an
  // embedding without a cluster.
  EXPECT_EQ(clusters, (std::set<int>{0, 1}));
  EXPECT_TRUE(testing::hasLine(logs, "OfflineDiarizer", "Exported " + std::to_string(json.size()) +
                                              " embeddings to " + path.string()));
  // Nothing but the export is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A small record in which just the chunk and one value vary. The numbers used have exact binary
// forms, so they can be compared with == after the trip through JSON. The vectors are far shorter
// than in a real run, as the export writes whatever length they have.
TimedEmbedding embeddingOf(std::int64_t chunk, float value) {
  TimedEmbedding e;
  e.chunkIndex = chunk;
  e.speakerIndex = 1;
  e.startFrame = 2;
  e.endFrame = 5;
  e.startTime = 0.5;
  e.endTime = 1.25;
  e.embedding256 = {value, 2.0f};
  e.rho128 = {0.125, -3.5};
  return e;
}

TEST(OfflineDiarizerManagerTest, ExportFailuresLeaveNoFileBehind) {
  const testing::TempDir dir;
  // Not initialised on purpose: exporting works on the embeddings passed in and needs no models.
  const OfflineDiarizerManager m(testing::fixtureConfig());
  const fs::path path = dir / "e.json";
  // Three embeddings and two assignments: the last one has no cluster.
  m.exportEmbeddings({embeddingOf(0, 1.5f), embeddingOf(1, 0.25f), embeddingOf(2, -1.0f)}, {1, 0},
                     path.string());
  const auto json = nlohmann::json::parse(std::ifstream(path));
  ASSERT_EQ(json.size(), 3u);
  // Embeddings and assignments are matched by position, so {1, 0} gives the clusters 1 and 0, and
  // the third record falls back to -1.
  EXPECT_EQ(json[0]["cluster"], 1);
  EXPECT_EQ(json[1]["cluster"], 0);
  EXPECT_EQ(json[2]["cluster"], -1);
  EXPECT_EQ(json[2]["chunkIndex"], 2);
  EXPECT_EQ(json[0]["embedding256"][0].get<double>(), 1.5);
  EXPECT_EQ(json[0]["rho128"][1].get<double>(), -3.5);

  // A NaN cannot be written: the export fails and the file keeps its old content.
  auto nan = embeddingOf(0, std::nanf(""));
  EXPECT_THROW(m.exportEmbeddings({nan}, {0}, path.string()), OfflineDiarizationError);
  // Three records are the earlier export; the failed one would have held a single record.
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(path)).size(), 3u);
  // A folder that does not exist.
  EXPECT_THROW(m.exportEmbeddings({embeddingOf(0, 1)}, {0}, (dir / "missing" / "e.json").string()),
               PlatformError);
  // One entry, e.json itself: neither failure left a temporary file, and the missing folder was
  // not created.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The export replaces what a path names, not the path's own directory entry: a link is written
// through, a replaced file keeps its mode, and special files are written into, never replaced.
TEST(OfflineDiarizerManagerTest, TheExportWritesThroughLinksAndIntoSpecialFiles) {
  const testing::TempDir dir;
  const OfflineDiarizerManager m(testing::fixtureConfig());
  const std::vector<TimedEmbedding> one{embeddingOf(4, 1.5f)};
  const auto exportTo = [&](const fs::path& path) { m.exportEmbeddings(one, {0}, path.string()); };
  const auto holdsTheExport = [](const std::string& text) {
    // Parsing without exceptions turns malformed text into a discarded value, which is no array,
    // so the check returns false. The order of the conditions matters, as json[0] may be read only
    // once the size is known.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    return json.is_array() && json.size() == 1 && json[0]["chunkIndex"] == 4;
  };
  const auto readText = [](const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto modeOf = [](const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::mask;
  };

  {
    SCOPED_TRACE("a link is written through to its target, which keeps its mode");
    const fs::path real = dir / "real.json";
    testing::writeFileText(real, "old");
    // Mode 0640 differs from the 0644 that a new file gets under the common umask of 022, so a
    // target replaced without carrying its mode over would be noticed.
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_directory(dir / "links");
    // The target of a relative link is resolved from the folder that holds the link, not from the
    // working directory: this one names real.json one level up.
    fs::create_symlink("../real.json", dir / "links" / "e.json");
    exportTo(dir / "links" / "e.json");
    EXPECT_TRUE(fs::is_symlink(dir / "links" / "e.json"));
    EXPECT_TRUE(holdsTheExport(readText(real)));
    EXPECT_EQ(modeOf(real), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The temporary file was made beside the target and is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "links"), fs::directory_iterator()), 1);
  }
  {
    SCOPED_TRACE("a replaced file keeps its mode, a new one gets 0666 less the umask");
    const fs::path owned = dir / "owned.json";
    testing::writeFileText(owned, "old");
    fs::permissions(owned, fs::perms::owner_read | fs::perms::owner_write);
    exportTo(owned);
    EXPECT_TRUE(holdsTheExport(readText(owned)));
    EXPECT_EQ(modeOf(owned), fs::perms::owner_read | fs::perms::owner_write);
    // The umask applies to the whole process, so it is put back straight after the export. With
    // 027, a new file gets 0666 & ~027 = 0640.
    const mode_t previous = ::umask(027);
    exportTo(dir / "new.json");
    ::umask(previous);
    EXPECT_EQ(modeOf(dir / "new.json"),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  {
    SCOPED_TRACE("a FIFO is written into");
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading first, without waiting for a writer, so the export cannot block.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    exportTo(fifo);
    // Nothing reads the FIFO until the export has returned, so the whole text must fit in the
    // pipe's buffer. One small record does, and a single read then fetches all of it.
    std::string received(1 << 16, '\0');
    const ssize_t n = ::read(reader, received.data(), received.size());
    ::close(reader);
    // An error or an empty pipe leaves an empty string, which holdsTheExport rejects.
    received.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_TRUE(holdsTheExport(received)) << received;
    // symlink_status looks at the entry itself: a regular file moved into its place would show
    // here.
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  }
  {
    SCOPED_TRACE("a character device is written into");
    const fs::path device = dir / "null";
    // Device 1, 3 is the null device on Linux. A node of the test's own is used, so that an export
    // which replaced it would not damage /dev/null. Creating one takes privileges, and without
    // them this part is passed over with a note.
    if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
      exportTo(device);
      EXPECT_TRUE(fs::is_character_file(fs::symlink_status(device)));
    } else {
      std::printf("mknod is not permitted here (%s); character device not exercised\n",
                  std::strerror(errno));
    }
  }
  {
    SCOPED_TRACE("standard output, through a link to /dev/stdout");
    fs::create_symlink("/dev/stdout", dir / "out");
    ::testing::internal::CaptureStdout();
    // The capture redirects file descriptor 1, and /dev/stdout leads to that same descriptor, so
    // an export that opens the path and writes into it ends up in the captured text.
    exportTo(dir / "out");
    const std::string captured = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(holdsTheExport(captured)) << captured;
    EXPECT_TRUE(fs::is_symlink(dir / "out"));
  }
  {
    SCOPED_TRACE("a folder is refused");
    fs::create_directory(dir / "sub");
    // Caught by hand rather than with EXPECT_THROW, because the message is checked too: it has to
    // say that the path is a folder.
    try {
      exportTo(dir / "sub");
      ADD_FAILURE() << "exported into a folder";
    } catch (const PlatformError& e) {
      EXPECT_NE(std::string(e.what()).find("folder"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
    EXPECT_TRUE(fs::is_empty(dir / "sub"));
  }
}

std::string readWhole(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool holdsOneExport(const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  return json.is_array() && json.size() == 1 && json[0]["chunkIndex"] == 4;
}

// What can be neither replaced nor written into is refused with the file system's error and
// left as it was; a write that fails on a device is reported, not logged as an export.
TEST(OfflineDiarizerManagerTest, TheExportRefusesLoopsAndSocketsAndReportsFailedWrites) {
  testing::LogCapture logs;
  const testing::TempDir dir;
  const OfflineDiarizerManager m(testing::fixtureConfig());
  const std::vector<TimedEmbedding> one{embeddingOf(4, 1.5f)};
  const auto exportError = [&](const fs::path& path) -> std::string {
    try {
      m.exportEmbeddings(one, {0}, path.string());
    } catch (const PlatformError& e) {
      return e.what();
    }
    return "exported";
  };
  {
    SCOPED_TRACE("links that lead back to themselves");
    fs::create_symlink("loop", dir / "loop");
    fs::create_symlink("b", dir / "a");
    fs::create_symlink("a", dir / "b");
    for (const char* name : {"loop", "a"}) {
      const std::string error = exportError(dir / name);
      EXPECT_NE(error.find(std::strerror(ELOOP)), std::string::npos) << error;
    }
    EXPECT_EQ(fs::read_symlink(dir / "loop"), "loop");
    EXPECT_EQ(fs::read_symlink(dir / "a"), "b");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
  }
  {
    SCOPED_TRACE("a socket is neither replaced nor opened");
    const fs::path socketPath = dir / "socket";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.string().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string error = exportError(socketPath);
    ::close(listener);
    EXPECT_NE(error.find("not a regular file, a FIFO or a character device"), std::string::npos)
        << error;
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(socketPath)));
  }
  if (fs::is_character_file("/dev/full")) {
    SCOPED_TRACE("a device that takes no more, by its name and through a descriptor");
    EXPECT_NE(exportError("/dev/full").find(std::strerror(ENOSPC)), std::string::npos);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const std::string error = exportError("/dev/fd/" + std::to_string(full));
    ::close(full);
    EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
  }
  EXPECT_FALSE(testing::hasLine(logs, "OfflineDiarizer", "Exported 1 embeddings to /dev/full"));
}

// A write that fails halfway (here the file size limit; a full disk alike) leaves the previous
// export whole and no temporary file beside it.
TEST(OfflineDiarizerManagerTest, AWriteThatFailsHalfwayKeepsThePreviousExport) {
  const testing::TempDir dir;
  const OfflineDiarizerManager m(testing::fixtureConfig());
  const fs::path path = dir / "e.json";
  testing::writeFileText(path, "the previous export");
  std::vector<TimedEmbedding> many;
  for (int i = 0; i < 16; ++i) {
    TimedEmbedding e = embeddingOf(i, 0.123456f);
    e.embedding256.assign(256, 0.123456f);
    many.push_back(e);
  }

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  rlimit small = limit;
  small.rlim_cur = 4096;
  // Past the limit a write fails with EFBIG instead of the signal ending the process.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool failed = false;
  try {
    m.exportEmbeddings(many, {}, path.string());
  } catch (const PlatformError&) {
    failed = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_TRUE(failed);
  EXPECT_EQ(readWhole(path), "the previous export");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // Without the limit the same export goes through whole.
  m.exportEmbeddings(many, {}, path.string());
  EXPECT_EQ(nlohmann::json::parse(readWhole(path)).size(), 16u);
}

// A pipe whose reader has gone is a failed write for the caller, not a SIGPIPE that ends
// the process; the thread's signal mask is as it was, and no signal is left pending.
TEST(OfflineDiarizerManagerTest, AnExportIntoAPipeWithoutAReaderFailsWithoutEndingTheProcess) {
  const OfflineDiarizerManager m(testing::fixtureConfig());
  const std::vector<TimedEmbedding> one{embeddingOf(4, 1.5f)};
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  try {
    m.exportEmbeddings(one, {0}, "/dev/fd/" + std::to_string(ends[1]));
    ADD_FAILURE() << "the export into a pipe without a reader succeeded";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), 512) << error.what();  // the platform's failed write
    EXPECT_NE(std::string(error.what()).find("/dev/fd/"), std::string::npos) << error.what();
  }
  ::close(ends[1]);
  sigset_t after, pending;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE));
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// A pipe named by one of the process's descriptors gets the export through that descriptor,
// which stays open; a FIFO whose reader comes later is waited for.
TEST(OfflineDiarizerManagerTest, TheExportGoesIntoPipesAndWaitsForAFifoReader) {
  const testing::TempDir dir;
  const OfflineDiarizerManager m(testing::fixtureConfig());
  const std::vector<TimedEmbedding> one{embeddingOf(4, 1.5f)};
  const auto drain = [](int fd) {
    std::string received(1 << 16, '\0');
    const ssize_t n = ::read(fd, received.data(), received.size());
    received.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return received;
  };
  for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    SCOPED_TRACE(prefix);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    m.exportEmbeddings(one, {0}, prefix + std::to_string(ends[1]));
    EXPECT_TRUE(holdsOneExport(drain(ends[0])));
    EXPECT_EQ(::write(ends[1], "x", 1), 1);  // the caller's descriptor is still open
    ::close(ends[0]);
    ::close(ends[1]);
  }

  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<pid_t> writerThread{0};
  std::atomic<bool> finished{false};
  std::string failure;
  std::thread writer([&] {
    writerThread = ::gettid();
    try {
      m.exportEmbeddings(one, {0}, fifo.string());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    finished = true;
  });
  // The writer must wait in its open for a reader: seen in the system call it sleeps in, or,
  // where the system does not show that, given a second to get there.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(60);
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    if (writerThread != 0) {
      std::ifstream call("/proc/self/task/" + std::to_string(writerThread.load()) + "/syscall");
      std::string number;  // "running" while it runs
      if (call >> number) {
        if (number == std::to_string(SYS_openat)) break;
      } else if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(finished) << "the export did not wait for a reader: " << failure;
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string received;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd wait{reader, POLLIN, 0};
    ::poll(&wait, 1, 100);
    const std::string more = drain(reader);
    received += more;
    if (more.empty() && finished) break;
  }
  writer.join();
  ::close(reader);
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(holdsOneExport(received)) << received;
}

// Each input must fail with its own kind of error: empty and silent audio as having no speech,
// audio of NaN samples as a processing failure.
TEST(OfflineDiarizerManagerTest, RunsWithoutUsableAudioFail) {
  testing::LogCapture logs;
  struct Case {
    const char* name;
    std::vector<float> audio;
    OfflineDiarizationError::Kind kind;
  };
  const Case cases[] = {
      {"no samples", {}, OfflineDiarizationError::Kind::noSpeechDetected},
      {"silence", std::vector<float>(64000, 0.0f), OfflineDiarizationError::Kind::noSpeechDetected},
      // Every embedding is NaN: clustering them would give NaN centroids.
      {"no finite embedding", std::vector<float>(64000, std::nanf("")),
       OfflineDiarizationError::Kind::processingFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)manager().process(c.audio);
      ADD_FAILURE() << "succeeded";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
  }
  // The capture spans all the runs above; this line has to come from a run that got as far as
  // extraction and kept no vector.
  EXPECT_TRUE(testing::hasLine(logs, "OfflineDiarizer", "Embedding extraction produced 0 vectors in "));
  auto invalid = testing::fixtureConfig();
  invalid.clustering.threshold = 0;
  EXPECT_THROW((void)manager(invalid).process(std::vector<float>(100, 0.1f)), OfflineDiarizationError);
}

// A failure of either stage ends the run with that failure; the other stage ends too.
TEST(OfflineDiarizerManagerTest, AFailingStageFailsTheRun) {
  // The two-speaker recording, which succeeds with the unchanged fixture models, so a failure here
  // comes from the model that was swapped.
  const auto audio = testing::makeRecording(recordings()[0].seconds, recordings()[0].turns);
  const auto variant = [](const char* name) {
    return ml::MLModel::load(testing::offlineVariant(name));
  };
  struct Case {
    const char* name;
    OfflineDiarizerModels models;
    OfflineDiarizationError::Kind kind;
  };
  // Each variant starts as a copy of the shared set. Replacing a model in the copy leaves the set
  // that other tests use untouched.
  auto extraBatch = fixtureModels();
  extraBatch.segmentationModel = variant("segmentation_extra_batch");
  auto narrowEmbedding = fixtureModels();
  narrowEmbedding.embeddingModel = variant("embedding_128");
  auto noWeights = fixtureModels();
  noWeights.embeddingModel = variant("embedding_no_weights");
  // The first case breaks the segmentation stage, the other two the embedding stage. The expected
  // kinds differ, which shows that the error of the failing stage itself reaches the caller.
  const Case cases[] = {
      {"segmentation output of the wrong batch", extraBatch,
       OfflineDiarizationError::Kind::processingFailed},
      {"embeddings the projection refuses", narrowEmbedding,
       OfflineDiarizationError::Kind::invalidConfiguration},
      {"embedding model without weights", noWeights, OfflineDiarizationError::Kind::modelNotLoaded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand, since the helper above initialises with the shared fixture set.
    OfflineDiarizerManager m(testing::fixtureConfig());
    m.initialize(c.models);
    try {
      (void)m.process(audio);
      ADD_FAILURE() << "succeeded";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
  }
}

TEST(OfflineDiarizerManagerTest, PreparationLoadsOnceAndWarmsUp) {
  testing::LogCapture logs;
  const testing::TempDir root;
  testing::populateOfflineModelsRoot(root.path(), true);
  OfflineDiarizerManager m(testing::fixtureConfig());
  // A roundabout spelling of the root. Normalised, it ends in a slash, which is why the log line
  // below is compared with root.path() / "".
  m.prepareModels(root.path() / "." / "sub" / "..");
  ASSERT_TRUE(m.models());
  EXPECT_TRUE(testing::hasLine(logs, "OfflineDiarizer", "Offline diarizer models initialized"));
  EXPECT_TRUE(testing::hasLine(logs, "OfflineDiarizer", "Segmentation model prewarmed in "));
  EXPECT_TRUE(testing::hasLine(logs, "OfflineDiarizer", "Embedding stack prewarmed in "));
  EXPECT_TRUE(testing::hasLine(logs, "OfflineDiarizer",
                       "Offline diarizer models loaded from " + (root.path() / "").string()));
  // The same folder under its plain spelling: a manager that is already prepared must skip the
  // load.
  m.prepareModels(root.path());
  EXPECT_TRUE(testing::hasLine(logs, "OfflineDiarizer", "Offline diarizer models already prepared; skipping load"));
}

// A load that fails is followed by a purge of the repository folder and one more load, which
// fetches the set anew; when that fails too, its error (not the first one) reaches the caller.
// The first load fails on a parameter file that is no JSON: without the purge the second load
// would read the same file and fail the same way.
TEST(OfflineDiarizerManagerTest, AFailedLoadPurgesTheRepositoryAndLoadsOnceMore) {
  const std::string corrupt =
      "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
  // Both outcomes of the second load are played through: with the set on the hub it succeeds, with
  // an empty hub it fails as well.
  for (const bool hubHasTheSet : {true, false}) {
    SCOPED_TRACE(hubHasTheSet ? "the hub has the set" : "the hub has nothing");
    testing::FakeHub hub;
    if (hubHasTheSet) {
      hub.addRepository(Repo(Repo::diarizer).remotePath(), testing::offlineFixtureRepo());
    }
    // The base URL is a process-wide setting, so each round points it at its own hub before
    // anything is loaded.
    ModelRegistry::setBaseURL(hub.baseURL());
    const testing::TempDir root;
    testing::populateOfflineModelsRoot(root.path(), false);
    const fs::path repo = root.path() / "speaker-diarization-coreml";
    testing::writeFileText(repo / "plda-parameters.json", "not json");
    testing::LogCapture logs;

    OfflineDiarizerManager m(testing::fixtureConfig());
    // Stays empty when preparation succeeds, so an empty string stands for success in the checks
    // below.
    std::string second;
    try {
      m.prepareModels(root.path());
    } catch (const std::exception& e) {
      second = localizedDescription(e);
    }
    EXPECT_TRUE(logs.contains("OfflineDiarizer", logging::LogType::error,
                              "Initial offline diarizer model load failed: " + corrupt));
    EXPECT_TRUE(logs.contains("OfflineDiarizer", logging::LogType::info,
                              "Attempting fallback download and compilation"));
    EXPECT_FALSE(hub.requests().empty());  // the purged folder is fetched again
    if (hubHasTheSet) {
      EXPECT_EQ(second, "");
      ASSERT_TRUE(m.models());
      // Equal parameters show that the broken file was replaced by a good copy from the hub.
      EXPECT_EQ(m.models()->pldaPsi, fixtureModels().pldaPsi);
      EXPECT_FALSE(fs::is_symlink(repo / "Segmentation.mlmodelc"));  // fetched anew
      EXPECT_TRUE(testing::hasLine(logs, "OfflineDiarizer", "Fallback download + compile completed in "));
      EXPECT_TRUE(testing::hasLine(logs, "OfflineDiarizer", "Offline diarizer models initialized"));
    } else {
      // A failed preparation must not leave the manager with a partial set of models.
      EXPECT_FALSE(m.models());
      EXPECT_NE(second, "");
      EXPECT_NE(second, corrupt);
      EXPECT_TRUE(logs.contains("OfflineDiarizer", logging::LogType::error,
                                "Fallback offline diarizer model load failed: " + second));
      // The purge took place even though nothing could be fetched to replace the folder.
      EXPECT_FALSE(fs::exists(repo / "plda-parameters.json"));
    }
  }
}

// A forced reload of a prepared manager deletes the shared repository folder only once no other
// process or thread downloads into it or loads from it: held here, the manager waits before
// deleting anything, and then fetches the set again.
TEST(OfflineDiarizerManagerTest, AForcedReloadWaitsForTheRepositoryLock) {
  testing::FakeHub hub;
  hub.addRepository(Repo(Repo::diarizer).remotePath(), testing::offlineFixtureRepo());
  ModelRegistry::setBaseURL(hub.baseURL());
  const testing::TempDir root;
  testing::populateOfflineModelsRoot(root.path(), true);
  const fs::path repo = root.path() / "speaker-diarization-coreml";
  testing::LogCapture logs;

  OfflineDiarizerManager m(testing::fixtureConfig());
  m.prepareModels(root.path());
  // Kept so that the model after the reload can be told apart from this one.
  const ml::MLModelPtr first = m.models()->segmentationModel;
  // Held in an optional so that the test can release the lock at a chosen moment, before the scope
  // ends.
  auto held = std::make_optional<RepositoryLock>(repo);
  // An exception that left the thread function would end the process, so it is carried over to the
  // test. It is read after the join, which keeps the two threads from touching it at once.
  std::exception_ptr failure;
  std::thread reload([&] {
    try {
      m.prepareModels(root.path(), std::nullopt, true);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  const std::string waiting =
      "Waiting for another download or load of speaker-diarization-coreml to finish\u2026";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The log line is the sign that the reload has reached the lock. The deadline turns a missing
  // line into a failed check instead of an endless wait.
  while (!logs.contains("DownloadUtils", waiting) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(logs.contains("DownloadUtils", waiting));
  // While the lock is held, nothing may be deleted and nothing requested. The check looks at the
  // directory entry itself, so a link counts without being followed. These checks do not return
  // early, as leaving the scope before the join would end the process.
  EXPECT_TRUE(fs::exists(fs::symlink_status(repo / "Segmentation.mlmodelc")));
  EXPECT_TRUE(hub.requests().empty());
  // Must come before the join: the reload is waiting for this lock, and joining first would block
  // forever.
  held.reset();
  reload.join();
  ASSERT_FALSE(failure);
  ASSERT_TRUE(m.models());
  EXPECT_NE(m.models()->segmentationModel, first);
  EXPECT_FALSE(fs::is_symlink(repo / "Segmentation.mlmodelc"));  // fetched anew
  EXPECT_FALSE(hub.requestsTo("/" + Repo(Repo::diarizer).remotePath() + "/resolve/").empty());
}

// A purge of a cache whose repository folder does not exist does nothing: no lock file, no
// parent folders. Here the folder's parent cannot even be made (a plain file stands in the
// way), so any attempt to lock it would surface as a purge warning.
TEST(OfflineDiarizerManagerTest, APurgeOfAMissingRepositoryFolderDoesNothing) {
  testing::FakeHub hub;  // nothing to download: both loads fail
  ModelRegistry::setBaseURL(hub.baseURL());
  const testing::TempDir dir;
  testing::writeFileText(dir / "plain", "not a folder");
  // The root lies below a plain file, so no folder can be created on the way to it.
  const fs::path root = dir / "plain" / "models";
  testing::LogCapture logs;
  OfflineDiarizerManager m(testing::fixtureConfig());
  // Forcing the reload brings in both places that purge: the one before the first load and the one
  // before the fallback.
  EXPECT_ANY_THROW(m.prepareModels(root, std::nullopt, true));
  EXPECT_FALSE(testing::hasLine(logs, "OfflineDiarizer",
                                "Failed to purge diarizer cache during forced reload: "));
  EXPECT_FALSE(testing::hasLine(logs, "OfflineDiarizer",
                                "Failed to remove cached diarizer repo before fallback: "));
  // Shows that the run got as far as the fallback and so passed both purges. Without this, the
  // absence of the two warnings would prove nothing.
  EXPECT_TRUE(
      testing::hasLine(logs, "OfflineDiarizer", "Fallback offline diarizer model load failed: "));
}

}  // namespace
}  // namespace tessaphon
