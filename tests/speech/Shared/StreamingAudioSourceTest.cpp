#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <numeric>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/audio/AudioFile.h"
#include "platform/audio/RateConverter.h"
#include "platform/base/PlatformError.h"
#include "platform/log/RecordingBackend.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/StreamingAudioSampleSource.h"
#include "speech/Shared/StreamingAudioSourceFactory.h"
#include "tests/support/TestSupport.h"

namespace tessaphon {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::vector<float> ramp(std::size_t count) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), 0.0f);
  return values;
}

std::vector<std::uint8_t> bytesOf(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// A 16-bit PCM WAV file; channel c of frame i is value(c, i) in [-1, 1).
void writeWav(const fs::path& path, int rate, int channels, std::int64_t frames,
              const std::function<double(int, std::int64_t)>& value) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto dataBytes = static_cast<std::uint32_t>(frames * channels * 2);
  out.write("RIFF", 4);
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<std::uint16_t>(channels));
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(rate * channels * 2));
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(dataBytes);
  for (std::int64_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      const auto s = static_cast<std::int16_t>(std::lround(value(c, i) * 32767));
      u16(static_cast<std::uint16_t>(s));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Reading windows

// The offline diarizer zero-fills its window buffers and relies on positions past the copied
// samples staying as they were: -1 marks them here.
std::vector<float> window(const StreamingAudioSampleSource& source, std::int64_t offset,
                          std::int64_t count) {
  std::vector<float> destination(8, -1.0f);
  source.copySamples(destination.data(), offset, count);
  return destination;
}

class SampleSourceForms : public ::testing::TestWithParam<const char*> {
 protected:
  // The same ten samples 0..9 in the form under test.
  std::unique_ptr<StreamingAudioSampleSource> make(const std::vector<float>& samples) {
    const std::string form = GetParam();
    if (form == "array") return std::make_unique<ArrayAudioSampleSource>(samples);
    if (form == "borrowed") {
      borrowed_ = samples;  // the caller's samples, alive while the source is read
      return std::make_unique<BorrowedAudioSampleSource>(borrowed_);
    }
    if (form == "bytes") {
      return std::make_unique<DiskBackedAudioSampleSource>(
          DiskBackedAudioSampleSource::MappedData::fromBytes(bytesOf(samples)), "unused.raw");
    }
    const fs::path path = dir_ / "samples.raw";
    testing::writeFileBytes(path, bytesOf(samples));
    return std::make_unique<DiskBackedAudioSampleSource>(
        DiskBackedAudioSampleSource::MappedData::mapFile(path), path);
  }
  TempDir dir_;
  std::vector<float> borrowed_;
};

TEST_P(SampleSourceForms, CopiesWhatLiesInsideTheSource) {
  const auto source = make(ramp(10));
  ASSERT_EQ(source->sampleCount(), 10);
  const float u = -1.0f;  // untouched
  struct Case {
    std::int64_t offset, count;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {8, 5, {8, 9, u, u, u, u, u, u}},  {10, 4, {u, u, u, u, u, u, u, u}},
      {-3, 4, {0, 1, 2, 3, u, u, u, u}}, {2, 0, {u, u, u, u, u, u, u, u}},
      {2, -1, {u, u, u, u, u, u, u, u}}, {0, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {5, 3, {5, 6, 7, u, u, u, u, u}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window(*source, c.offset, c.count), c.expected)
        << "offset " << c.offset << " count " << c.count;
  }
}

TEST_P(SampleSourceForms, EmptySourceCopiesNothing) {
  const auto source = make({});
  EXPECT_EQ(source->sampleCount(), 0);
  EXPECT_EQ(window(*source, 0, 4), std::vector<float>(8, -1.0f));
}

INSTANTIATE_TEST_SUITE_P(Forms, SampleSourceForms, ::testing::Values("array", "bytes", "mapped", "borrowed"));

TEST(DiskBackedAudioSampleSourceTest, SampleCountIsWholeFloats) {
  DiskBackedAudioSampleSource source(
      DiskBackedAudioSampleSource::MappedData::fromBytes(std::vector<std::uint8_t>(10)), "x.raw");
  EXPECT_EQ(source.sampleCount(), 2);
}

TEST(DiskBackedAudioSampleSourceTest, CleanupRemovesTheFileAndKeepsTheMapping) {
  TempDir dir;
  const fs::path path = dir / "samples.raw";
  testing::writeFileBytes(path, bytesOf(ramp(4)));
  DiskBackedAudioSampleSource source(DiskBackedAudioSampleSource::MappedData::mapFile(path), path);
  ASSERT_TRUE(source.mappedData().isMapped());
  DiskBackedAudioSampleSource copy = source;

  source.cleanup();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NO_THROW(source.cleanup());
  EXPECT_EQ(window(copy, 1, 2), (std::vector<float>{1, 2, -1, -1, -1, -1, -1, -1}));
}

TEST(DiskBackedAudioSampleSourceTest, EmptyFileMapsAsNoSamples) {
  TempDir dir;
  const fs::path path = dir / "empty.raw";
  testing::writeFileBytes(path, {});
  DiskBackedAudioSampleSource source(DiskBackedAudioSampleSource::MappedData::mapFile(path), path);
  EXPECT_EQ(source.sampleCount(), 0);
  EXPECT_EQ(window(source, 0, 4), std::vector<float>(8, -1.0f));
}

TEST(DiskBackedAudioSampleSourceTest, MissingFileIsAPlatformError) {
  try {
    DiskBackedAudioSampleSource::MappedData::mapFile("/nonexistent/samples.raw");
    FAIL() << "no error";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.code(), PlatformError::fileNoSuchFile);
  }
}

// ---------------------------------------------------------------------------------------------
// The factory

// Points $TMPDIR at a fresh folder, so a test sees every temporary file the factory makes.
class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = ::getenv("TMPDIR")) savedTmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (savedTmpdir_) {
      ::setenv("TMPDIR", savedTmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::vector<fs::path> temporaryFiles() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(tmp_.path())) files.push_back(entry.path());
    return files;
  }

  std::vector<std::string> messages(logging::LogType type) const {
    std::vector<std::string> out;
    for (const auto& entry : recorder_->entries()) {
      if (entry.type == type && entry.category == "StreamingAudioSourceFactory") {
        out.push_back(entry.message);
      }
    }
    return out;
  }

  // The description of a failed conversion.
  std::string failure(const StreamingAudioSourceFactory& factory, const fs::path& file,
                      std::int64_t rate) {
    try {
      factory.makeDiskBackedSource(file, rate);
    } catch (const StreamingAudioError& error) {
      return error.what();
    } catch (const std::exception& error) {
      return std::string("not a StreamingAudioError: ") + error.what();
    }
    return "<no error>";
  }

  TempDir tmp_;
  TempDir input_;
  std::optional<std::string> savedTmpdir_;
  std::shared_ptr<logging::RecordingBackend> recorder_ =
      std::make_shared<logging::RecordingBackend>();
  logging::ScopedLogBackend scoped_{recorder_};
};

TEST_F(FactoryTest, ConvertsAStereoFileIntoAPrivateRawFile) {
  const fs::path wav = input_ / "tone.wav";
  constexpr int kFrames = 44100 * 2;  // several input blocks
  writeWav(wav, 44100, 2, kFrames, [](int c, std::int64_t i) {
    return c == 0 ? 0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / 44100.0) : -0.9;
  });

  const mode_t oldMask = ::umask(0);  // the file's mode must not depend on the caller's umask
  auto result = StreamingAudioSourceFactory().makeDiskBackedSource(wav, 16000);
  ::umask(oldMask);
  const DiskBackedAudioSampleSource& source = result.source;

  EXPECT_TRUE(std::regex_match(
      source.fileURL().filename().string(),
      std::regex("tessaphon-streaming-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                 "[0-9A-F]{12}\\.raw")))
      << source.fileURL();
  EXPECT_EQ(source.fileURL().parent_path(), tmp_.path());
  struct stat info {};
  ASSERT_EQ(::stat(source.fileURL().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, source.sampleCount() * 4);
  EXPECT_NEAR(source.sampleCount(), 32000, 1);
  EXPECT_GE(result.loadDuration, 0.0);

  // The left channel, resampled.
  std::vector<float> samples(static_cast<std::size_t>(source.sampleCount()));
  source.copySamples(samples.data(), 0, source.sampleCount());
  double worst = 0;
  for (std::size_t i = 1000; i + 1000 < samples.size(); ++i) {
    worst = std::max(
        worst, std::fabs(samples[i] - 0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / 16000.0)));
  }
  EXPECT_LT(worst, 1e-3);

  const auto debug = messages(logging::LogType::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "Streaming conversion 44100.0Hz\u00D72ch \u2192 16000.0Hz\u00D71ch"),
            debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "Streaming audio total samples=" + std::to_string(source.sampleCount())),
            debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "Streaming audio temp file size=" + std::to_string(info.st_size) + " bytes"),
            debug.end());
  EXPECT_TRUE(messages(logging::LogType::error).empty()) << "no warning, no error";

  source.cleanup();
  EXPECT_TRUE(temporaryFiles().empty());
}

// A recording from a phone (AAC in M4A), several blocks long, streams to disk whole: as many
// samples as the converter makes of it, and the sound of the WAV it was made from.
TEST_F(FactoryTest, ConvertsAnM4aRecordingLikeItsSource) {
  ASSERT_TRUE(testing::commandExists("ffmpeg")) << "ffmpeg is needed";
  const fs::path wav = input_ / "source.wav";
  constexpr int kFrames = 44100 * 3;
  writeWav(wav, 44100, 2, kFrames, [](int c, std::int64_t i) {
    const double t = static_cast<double>(i) / 44100.0;
    return c == 0 ? 0.5 * std::sin(2 * std::numbers::pi * (200.0 + 400.0 * t) * t) : 0.1;
  });
  const fs::path m4a = input_ / "memo.m4a";
  const std::string command = "ffmpeg -nostdin -v error -y -i " + testing::shellQuote(wav.string()) +
                              " -c:a aac -b:a 160k " + testing::shellQuote(m4a.string());
  ASSERT_EQ(testing::runCommand(command), 0) << command;

  auto fromWav = StreamingAudioSourceFactory().makeDiskBackedSource(wav, 16000);
  auto fromM4a = StreamingAudioSourceFactory().makeDiskBackedSource(m4a, 16000);
  const std::vector<float> converted = AudioConverter().resampleAudioFile(m4a);
  EXPECT_NEAR(static_cast<double>(fromM4a.source.sampleCount()),
              static_cast<double>(converted.size()), 1);
  EXPECT_NEAR(static_cast<double>(fromM4a.source.sampleCount()),
              static_cast<double>(fromWav.source.sampleCount()), 1024 * 16000.0 / 44100 + 1);

  const auto samplesOf = [](const DiskBackedAudioSampleSource& source) {
    std::vector<float> samples(static_cast<std::size_t>(source.sampleCount()));
    source.copySamples(samples.data(), 0, source.sampleCount());
    return samples;
  };
  EXPECT_GE(testing::signalToNoiseDb(samplesOf(fromWav.source), samplesOf(fromM4a.source)), 20);
  fromWav.source.cleanup();
  fromM4a.source.cleanup();
  EXPECT_TRUE(messages(logging::LogType::error).empty()) << "no warning, no error";
  EXPECT_EQ(std::distance(fs::directory_iterator(input_.path()), fs::directory_iterator()), 2);
}

TEST_F(FactoryTest, EmptyAudioFileGivesAnEmptySource) {
  const fs::path wav = input_ / "empty.wav";
  writeWav(wav, 16000, 1, 0, [](int, std::int64_t) { return 0.0; });
  auto result = StreamingAudioSourceFactory().makeDiskBackedSource(wav, 16000);
  EXPECT_EQ(result.source.sampleCount(), 0);
  result.source.cleanup();
}

TEST(StreamingAudioSourceFactoryTest, OutputBufferHoldsOneConvertedBlock) {
  EXPECT_EQ(StreamingAudioSourceFactory::outputBufferFrames(16000, 16000), 16384u);
  EXPECT_EQ(StreamingAudioSourceFactory::outputBufferFrames(48000, 16000), 5462u);
  EXPECT_EQ(StreamingAudioSourceFactory::outputBufferFrames(384000, 16000), 1024u);
  EXPECT_EQ(StreamingAudioSourceFactory::outputBufferFrames(8000, 16000), 32768u);
}

// Passes everything to the standard converter and notes what the factory hands it.
class SpyConverter final : public audio::RateConverter {
 public:
  SpyConverter(std::unique_ptr<audio::RateConverter> inner, std::vector<std::uint32_t>* capacities)
      : inner_(std::move(inner)), capacities_(capacities) {}
  const audio::AudioFormat& inputFormat() const override { return inner_->inputFormat(); }
  const audio::AudioFormat& outputFormat() const override { return inner_->outputFormat(); }
  audio::ConverterOutputStatus convert(audio::PcmBuffer& output,
                                       std::optional<PlatformError>& error,
                                       const audio::ConverterInputBlock& input) override {
    capacities_->push_back(output.frameCapacity());
    if (failAfter_ && --*failAfter_ == 0) {
      error = PlatformError("NSOSStatusErrorDomain", -50, "converter broke");
      return audio::ConverterOutputStatus::error;
    }
    return inner_->convert(output, error, input);
  }
  std::optional<int> failAfter_;

 private:
  std::unique_ptr<audio::RateConverter> inner_;
  std::vector<std::uint32_t>* capacities_;
};

TEST_F(FactoryTest, ConvertsIntoAnOutputBufferOfOneBlock) {
  const fs::path wav = input_ / "48k.wav";
  writeWav(wav, 48000, 1, 48000, [](int, std::int64_t i) { return (i % 100) / 200.0; });
  std::vector<std::uint32_t> capacities;
  StreamingAudioSourceFactory factory(
      [&](const audio::AudioFormat& in, const audio::AudioFormat& out) {
        return std::make_unique<SpyConverter>(audio::makeRateConverter(in, out), &capacities);
      });
  auto result = factory.makeDiskBackedSource(wav, 16000);
  ASSERT_FALSE(capacities.empty());
  for (std::uint32_t c : capacities) EXPECT_EQ(c, 5462u);
  EXPECT_NEAR(result.source.sampleCount(), 16000, 1);
  result.source.cleanup();
}

TEST_F(FactoryTest, FailuresNameTheCauseAndLeaveNoTemporaryFile) {
  const fs::path wav = input_ / "tone.wav";
  writeWav(wav, 44100, 2, 44100, [](int, std::int64_t) { return 0.25; });

  std::vector<std::uint32_t> capacities;
  StreamingAudioSourceFactory brokenConverter(
      [&](const audio::AudioFormat& in, const audio::AudioFormat& out) {
        auto spy = std::make_unique<SpyConverter>(audio::makeRateConverter(in, out), &capacities);
        spy->failAfter_ = 2;  // after one block has been written to the file
        return spy;
      });
  StreamingAudioSourceFactory noConverter(
      [](const audio::AudioFormat&, const audio::AudioFormat&) { return nullptr; });

  EXPECT_EQ(failure(brokenConverter, wav, 16000),
            "Processing failed: Audio conversion failed: converter broke");
  EXPECT_TRUE(temporaryFiles().empty());
  const auto errors = messages(logging::LogType::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "Streaming conversion failed before file mapping: Processing failed: Audio "
            "conversion failed: converter broke");

  EXPECT_EQ(failure(noConverter, wav, 16000),
            "Processing failed: Unsupported audio format 2 ch, 44100.0 Hz, Float32, "
            "deinterleaved; failed to create converter");
  EXPECT_TRUE(temporaryFiles().empty());

  EXPECT_EQ(failure(StreamingAudioSourceFactory(), wav, 0),
            "Processing failed: Invalid target sample rate 0; it must be positive");
  EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(FactoryTest, UnreadableInputCarriesThePlatformDescription) {
  const fs::path missing = input_ / "missing.wav";
  std::string platformText;
  try {
    audio::AudioFile file(missing);
  } catch (const PlatformError& error) {
    platformText = error.localizedDescription();
  }
  ASSERT_FALSE(platformText.empty());
  EXPECT_EQ(failure(StreamingAudioSourceFactory(), missing, 16000),
            "Processing failed: Streaming audio source creation failed: " + platformText);
  const auto errors = messages(logging::LogType::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Streaming audio source creation failed: " + platformText);
}

TEST_F(FactoryTest, TemporaryFolderThatCannotTakeTheFile) {
  const fs::path wav = input_ / "tone.wav";
  writeWav(wav, 16000, 1, 1600, [](int, std::int64_t) { return 0.0; });
  ::setenv("TMPDIR", (tmp_.path() / "gone").c_str(), 1);
  const std::string text = failure(StreamingAudioSourceFactory(), wav, 16000);
  EXPECT_TRUE(text.starts_with("Processing failed: Failed to create temporary audio buffer at " +
                               (tmp_.path() / "gone").string() + "/tessaphon-streaming-"))
      << text;
}

// The work is sized from the rate the header claims; outside the converter's range the file is
// refused before a temporary file or a converter exists.
TEST_F(FactoryTest, RatesOutsideTheConverterRangeAreRefusedBeforeAnythingIsWritten) {
  bool converterMade = false;
  StreamingAudioSourceFactory factory(
      [&](const audio::AudioFormat& in, const audio::AudioFormat& out) {
        converterMade = true;
        return audio::makeRateConverter(in, out);
      });
  for (int rate : {7, 999, 1000001}) {
    SCOPED_TRACE(rate);
    const fs::path wav = input_ / ("claims-" + std::to_string(rate) + ".wav");
    writeWav(wav, rate, 1, 700, [](int, std::int64_t i) { return (i % 10) / 20.0; });
    EXPECT_EQ(failure(factory, wav, 16000), "Processing failed: Unsupported sample rate " +
                                                std::to_string(rate) +
                                                ".0 Hz; the rate must be 1000.0 to 1000000.0 Hz");
    EXPECT_FALSE(converterMade);
    EXPECT_TRUE(temporaryFiles().empty());
  }
  // The ends of the range are audio like any other.
  for (int rate : {1000, 1000000}) {
    SCOPED_TRACE(rate);
    const fs::path wav = input_ / ("edge-" + std::to_string(rate) + ".wav");
    writeWav(wav, rate, 1, rate / 10, [](int, std::int64_t) { return 0.25; });
    auto result = factory.makeDiskBackedSource(wav, 16000);
    EXPECT_NEAR(static_cast<double>(result.source.sampleCount()), 1600.0, 2.0);
    result.source.cleanup();
  }
}

}  // namespace
}  // namespace tessaphon
