#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/AudioFile.h"
#include "platform/base/PlatformError.h"
#include "platform/base/TextFormat.h"
#include "tests/support/TestSupport.h"

namespace tessaphon::audio {
namespace {

using testing::runCommand;
using testing::shellQuote;
using testing::TempDir;

// Interleaved float32 samples of a file as sox decodes it: an independent reader to compare with.
std::vector<float> soxDecode(const std::filesystem::path& file, const TempDir& dir) {
  const auto raw = dir / "decoded.f32";
  const std::string command = "sox " + shellQuote(file.string()) +
                              " -t raw -e floating-point -b 32 -L " + shellQuote(raw.string());
  EXPECT_EQ(runCommand(command), 0) << command;
  const auto bytes = testing::readFileBytes(raw);
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

// Writes `seconds` of tones (one sine per channel, at half scale) in the given sox format.
void synth(const std::filesystem::path& file, const std::string& format, double seconds,
           const std::string& tones) {
  const std::string command = "sox -n " + format + " " + shellQuote(file.string()) + " synth " +
                              text::platformDouble(seconds) + " " + tones + " vol 0.5";
  ASSERT_EQ(runCommand(command), 0) << command;
}

std::unique_ptr<PcmBuffer> readAll(AudioFile& file) {
  auto buffer = std::make_unique<PcmBuffer>(file.processingFormat(),
                                            static_cast<std::uint32_t>(file.length()));
  file.read(*buffer);
  return buffer;
}

// Opening `file` fails as a damaged file that says it is truncated.
void expectTruncated(const std::filesystem::path& file) {
  try {
    AudioFile opened(file);
    ADD_FAILURE() << "a truncated file opened, " << opened.length() << " frames";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.code(), PlatformError::fileReadCorruptFile);
    EXPECT_EQ(e.filePath(), file.string());
    EXPECT_NE(e.localizedDescription().find("\u201C" + file.string() + "\u201D"), std::string::npos)
        << e.what();
    EXPECT_NE(e.localizedDescription().find("truncated"), std::string::npos) << e.what();
  }
}

// Interleaved samples of a file as libsndfile alone decodes it, read whole: what the reader gave
// for a good file before it checked anything, to show that the checks change nothing for one.
std::vector<float> sndfileDecode(const std::filesystem::path& file) {
  SF_INFO info{};
  SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
  EXPECT_NE(handle, nullptr) << sf_strerror(nullptr);
  if (!handle) return {};
  std::vector<float> samples;
  std::vector<float> block(4096 * static_cast<std::size_t>(info.channels));
  for (sf_count_t got; (got = sf_readf_float(handle, block.data(), 4096)) > 0;) {
    samples.insert(samples.end(), block.begin(), block.begin() + got * info.channels);
  }
  sf_close(handle);
  return samples;
}

// Reads `file` block by block to its end and checks that it delivers exactly its length; the
// frames come back interleaved.
std::vector<float> readInBlocks(AudioFile& file) {
  const std::uint32_t channels = file.processingFormat().channelCount();
  PcmBuffer block(file.processingFormat(), 1000);
  std::vector<float> samples;
  for (;;) {
    file.read(block);
    if (block.frameLength() == 0) break;
    for (std::uint32_t i = 0; i < block.frameLength(); ++i) {
      for (std::uint32_t c = 0; c < channels; ++c) {
        samples.push_back(block.floatChannelData()[c][i]);
      }
    }
  }
  EXPECT_EQ(static_cast<std::int64_t>(samples.size() / channels), file.length());
  EXPECT_EQ(file.framePosition(), file.length());
  return samples;
}

// A good file reads as it always has: the frames libsndfile decodes, exactly, and its length.
void expectReadsAsSndfileDoes(const std::filesystem::path& file, std::int64_t frames) {
  AudioFile opened(file);
  EXPECT_EQ(opened.length(), frames);
  const std::vector<float> samples = readInBlocks(opened);
  const std::vector<float> reference = sndfileDecode(file);
  EXPECT_EQ(samples.size(), reference.size());
  EXPECT_TRUE(samples == reference) << "the samples differ from libsndfile's";
}

// Opening fails with the reader's error for a damaged file, naming it; or the file opens and
// delivers exactly the length it states. Returns whether it was refused.
bool refusedOrWhole(const std::filesystem::path& file) {
  try {
    AudioFile opened(file);
    readInBlocks(opened);
    return false;
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.domain(), PlatformError::fileDomain);
    EXPECT_EQ(e.code(), PlatformError::fileReadCorruptFile) << e.what();
    EXPECT_EQ(e.filePath(), file.string());
    EXPECT_NE(e.localizedDescription().find("The audio file \u201C" + file.string() +
                                            "\u201D couldn\u2019t be opened because"),
              std::string::npos)
        << e.what();
    return true;
  }
}

// Ogg pages as a muxer lays them out, and the checksum each carries, to make files that are
// damaged in ways a checksum does not show.
struct OggPage {
  std::size_t offset;
  std::size_t size;
};

std::vector<OggPage> oggPages(const std::vector<std::uint8_t>& bytes) {
  std::vector<OggPage> pages;
  for (std::size_t at = 0; at + 27 <= bytes.size();) {
    const std::size_t segments = bytes[at + 26];
    std::size_t size = 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) size += bytes[at + 27 + i];
    pages.push_back({at, size});
    at += size;
  }
  return pages;
}

void resealOggPage(std::vector<std::uint8_t>& bytes, const OggPage& page) {
  std::fill(bytes.begin() + page.offset + 22, bytes.begin() + page.offset + 26, 0);
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < page.size; ++i) {
    crc ^= static_cast<std::uint32_t>(bytes[page.offset + i]) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
  }
  for (int i = 0; i < 4; ++i) {
    bytes[page.offset + 22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
}

std::vector<std::uint8_t> prefix(const std::vector<std::uint8_t>& bytes, std::size_t size) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + size);
}

// Runs the ffmpeg command line quietly, overwriting its output.
void ffmpeg(const std::string& arguments) {
  const std::string command = "ffmpeg -nostdin -v error -y " + arguments;
  ASSERT_EQ(runCommand(command), 0) << command;
}

// How well `decoded` matches `reference` once the best lag (within +-maxLag frames) is applied:
// that lag and the signal-to-noise ratio in dB there.
struct Match {
  int lag = 0;
  double snrDb = 0;
};
Match bestMatch(const float* decoded, std::size_t decodedCount, const std::vector<float>& reference,
                int maxLag) {
  Match best{0, -1e9};
  double bestCorrelation = -1e300;
  const auto count = static_cast<std::ptrdiff_t>(std::min(decodedCount, reference.size()));
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    double correlation = 0, signal = 0, noise = 0;
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(0, -lag); i < count; ++i) {
      const std::ptrdiff_t j = i + lag;  // decoded[j] should be reference[i]
      if (j >= static_cast<std::ptrdiff_t>(decodedCount)) break;
      const double r = reference[static_cast<std::size_t>(i)];
      const double d = decoded[j];
      correlation += r * d;
      signal += r * r;
      noise += (r - d) * (r - d);
    }
    if (correlation > bestCorrelation) {
      bestCorrelation = correlation;
      best = Match{lag, 10 * std::log10(signal / std::max(noise, 1e-30))};
    }
  }
  return best;
}

class AudioFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::commandExists("sox")) << "sox is needed"; }
  TempDir dir_;
};

TEST_F(AudioFileTest, ReadsContainersRatesAndChannelCountsAsPlanarFloat) {
  struct Case {
    std::string format;  // sox output options
    std::string name;
    double rate;
    std::uint32_t channels;
    std::int64_t frames;
  };
  const Case cases[] = {
      {"-r 16000 -c 1 -b 16", "mono16k.wav", 16000, 1, 16000},
      {"-r 44100 -c 2 -b 16", "stereo44k.wav", 44100, 2, 44100},
      {"-r 48000 -c 6 -b 24", "six48k.wav", 48000, 6, 48000},
      {"-r 32000 -c 1 -e floating-point -b 32", "float32k.wav", 32000, 1, 32000},
      {"-r 22050 -c 1 -b 16", "mono22k.flac", 22050, 1, 22050},
      {"-r 8000 -c 2 -b 16", "stereo8k.aiff", 8000, 2, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / c.name;
    std::string tones;
    for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
      tones += " sine " + std::to_string(300 + 100 * ch);
    }
    synth(path, c.format, 1, tones);

    AudioFile file(path);
    EXPECT_EQ(file.processingFormat(),
              AudioFormat(CommonFormat::pcmFormatFloat32, c.rate, c.channels, false));
    EXPECT_EQ(file.length(), c.frames);
    auto all = readAll(file);
    const PcmBuffer& buffer = *all;
    ASSERT_EQ(buffer.frameLength(), c.frames);

    const std::vector<float> reference = soxDecode(path, dir_);
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(c.frames) * c.channels);
    float worst = 0;
    for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
      for (std::int64_t i = 0; i < c.frames; ++i) {
        worst = std::max(
            worst, std::fabs(buffer.floatChannelData()[ch][i] - reference[i * c.channels + ch]));
      }
    }
    EXPECT_LE(worst, 1e-6f);
  }
}

TEST_F(AudioFileTest, ReadsBlockByBlockUpToTheEnd) {
  const auto path = dir_ / "blocks.wav";
  synth(path, "-r 44100 -c 2 -b 16", 0.25, "sine 440 sine 660");
  AudioFile whole(path);
  auto allFrames = readAll(whole);
  const PcmBuffer& all = *allFrames;
  ASSERT_EQ(all.frameLength(), 11025u);

  AudioFile file(path);
  PcmBuffer block(file.processingFormat(), 4096);
  std::vector<std::uint32_t> lengths;
  std::int64_t at = 0;
  while (true) {
    file.read(block);
    lengths.push_back(block.frameLength());
    if (block.frameLength() == 0) break;
    for (std::uint32_t c = 0; c < 2; ++c) {
      ASSERT_EQ(0, std::memcmp(block.floatChannelData()[c], all.floatChannelData()[c] + at,
                               block.frameLength() * sizeof(float)));
    }
    at += block.frameLength();
    EXPECT_EQ(file.framePosition(), at);
  }
  EXPECT_EQ(lengths, (std::vector<std::uint32_t>{4096, 4096, 2833, 0}));

  AudioFile limited(path);
  limited.read(block, 100);
  EXPECT_EQ(block.frameLength(), 100u);
  EXPECT_EQ(limited.framePosition(), 100);
}

TEST_F(AudioFileTest, ReadsSpeechFromTheSynthesiser) {
  ASSERT_TRUE(testing::commandExists("espeak-ng"));
  const auto path = dir_ / "speech.wav";
  ASSERT_EQ(runCommand("espeak-ng -w " + shellQuote(path.string()) +
                       " 'testing the audio file reader' 2>/dev/null"),
            0);
  AudioFile file(path);
  EXPECT_EQ(file.processingFormat().channelCount(), 1u);
  EXPECT_EQ(file.processingFormat().sampleRate(), 22050);
  ASSERT_GT(file.length(), 22050 / 2);
  auto speech = readAll(file);
  const PcmBuffer& buffer = *speech;
  EXPECT_EQ(buffer.frameLength(), file.length());
  double energy = 0;
  for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
    energy += buffer.floatChannelData()[0][i] * buffer.floatChannelData()[0][i];
  }
  EXPECT_GT(std::sqrt(energy / buffer.frameLength()), 0.01);
}

TEST_F(AudioFileTest, RefusesBuffersThatDoNotFit) {
  const auto path = dir_ / "fit.wav";
  synth(path, "-r 16000 -c 2 -b 16", 0.1, "sine 440");
  AudioFile file(path);
  PcmBuffer mono(AudioFormat(CommonFormat::pcmFormatFloat32, 16000, 1, false), 100);
  try {
    file.read(mono);
    FAIL() << "a buffer of another format was filled";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.code(), statusParameterError);
    EXPECT_NE(e.localizedDescription().find(path.string()), std::string::npos);
  }
  PcmBuffer small(file.processingFormat(), 10);
  EXPECT_THROW(file.read(small, 11), PlatformError);
  EXPECT_EQ(file.framePosition(), 0);
}

// Whatever is wrong with the file, the error names it and says what is wrong; nothing crashes.
TEST_F(AudioFileTest, BadFilesFailWithClearErrors) {
  const auto good = dir_ / "good.wav";
  synth(good, "-r 16000 -c 1 -b 16", 1, "sine 440");
  const auto goodBytes = testing::readFileBytes(good);

  std::vector<std::uint8_t> noise(5000);
  std::uint32_t state = 12345;
  for (auto& b : noise) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  testing::writeFileBytes(dir_ / "noise.wav", noise);
  testing::writeFileBytes(dir_ / "empty.wav", {});
  testing::writeFileBytes(dir_ / "header-cut.wav",
                          std::vector<std::uint8_t>(goodBytes.begin(), goodBytes.begin() + 30));
  testing::writeFileText(dir_ / "text.wav", "this is not audio at all, only words\n");
  std::filesystem::create_directory(dir_ / "folder.wav");

  struct Case {
    std::string name;
    std::int64_t code;
    std::string says;
  };
  const Case cases[] = {
      {"missing.wav", PlatformError::fileNoSuchFile, "no such file"},
      {"empty.wav", PlatformError::fileReadCorruptFile, "empty"},
      {"noise.wav", PlatformError::fileReadCorruptFile, "not a readable audio file"},
      {"text.wav", PlatformError::fileReadCorruptFile, "not a readable audio file"},
      {"header-cut.wav", PlatformError::fileReadCorruptFile, "not a readable audio file"},
      {"folder.wav", 256, "folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / c.name;
    try {
      AudioFile file(path);
      FAIL() << "opened";
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.domain(), PlatformError::fileDomain);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_NE(e.localizedDescription().find("\u201C" + path.string() + "\u201D"),
                std::string::npos)
          << e.localizedDescription();
      EXPECT_NE(e.localizedDescription().find(c.says), std::string::npos)
          << e.localizedDescription();
      EXPECT_EQ(e.filePath(), path.string());
    }
  }
}

TEST_F(AudioFileTest, UnreadableFileIsAPermissionError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const auto path = dir_ / "locked.wav";
  synth(path, "-r 16000 -c 1", 0.1, "sine 440");
  std::filesystem::permissions(path, std::filesystem::perms::none);
  try {
    AudioFile file(path);
    FAIL() << "opened";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.code(), 257);
    EXPECT_NE(e.localizedDescription().find("permission"), std::string::npos);
  }
}

// A WAV whose data stops before the size its header announces is damaged and refused; a stream
// writer's placeholder size (espeak-ng --stdout, sox to a pipe) is not a promise, so such files
// are read as far as their data goes.
TEST_F(AudioFileTest, TruncatedDataFailsButStreamPlaceholdersRead) {
  const auto good = dir_ / "good.wav";
  synth(good, "-r 16000 -c 1 -b 16", 1, "sine 440");
  const auto bytes = testing::readFileBytes(good);
  ASSERT_EQ(bytes.size(), 44u + 32000u);
  const auto cut = dir_ / "cut.wav";
  testing::writeFileBytes(cut, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 20001));
  expectTruncated(cut);
  try {
    AudioFile file(cut);
  } catch (const PlatformError& e) {
    EXPECT_NE(e.localizedDescription().find("32000"), std::string::npos) << e.what();
  }

  // The same bytes with the placeholder sizes a stream writer leaves.
  auto streamed = std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 20001);
  for (int i = 0; i < 4; ++i) {
    streamed[4 + i] = 0xFF;
    streamed[40 + i] = 0xFF;
  }
  const auto stream = dir_ / "stream.wav";
  testing::writeFileBytes(stream, streamed);
  AudioFile original(good);
  auto all = readAll(original);
  AudioFile file(stream);
  auto part = readAll(file);
  ASSERT_EQ(part->frameLength(), 9978u);
  EXPECT_EQ(0, std::memcmp(part->floatChannelData()[0], all->floatChannelData()[0], 9978 * 4));
}

// WAVE_FORMAT_EXTENSIBLE (more than 16 bits, or more than two channels) is the same RIFF layout
// and is refused alike when cut.
TEST_F(AudioFileTest, TruncatedExtensibleWavFailsLikeAPlainOne) {
  struct Case {
    const char* name;
    std::string format;
  };
  const Case cases[] = {{"x24.wav", "-r 16000 -c 1 -b 24"}, {"x3.wav", "-r 16000 -c 3 -b 16"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto good = dir_ / c.name;
    synth(good, c.format, 0.5, "sine 440");
    const auto bytes = testing::readFileBytes(good);
    ASSERT_EQ(bytes[20], 0xFE);  // the extensible format tag
    ASSERT_EQ(bytes[21], 0xFF);
    EXPECT_NO_THROW(AudioFile{good});
    const auto cut = dir_ / (std::string("cut-") + c.name);
    testing::writeFileBytes(cut, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 5001));
    expectTruncated(cut);
  }
}

// What people have on their phones and disks: lossy codecs in the containers they come in, and
// the sound of a video. Each decodes at its own rate, starts where the original starts (the
// encoder's priming is trimmed), ends within one codec frame of it, and sounds like it.
TEST_F(AudioFileTest, ReadsCompressedContainersLikeTheWavTheyWereMadeFrom) {
  ASSERT_TRUE(testing::commandExists("ffmpeg")) << "ffmpeg is needed";
  // Sweeps, so that a shifted decode cannot line up with the original by accident.
  const auto stereo = dir_ / "stereo.wav";
  synth(stereo, "-r 48000 -c 2 -b 16", 1.5, "sine 200-3000 sine 2500-400");
  const auto mono = dir_ / "mono.wav";
  synth(mono, "-r 48000 -c 1 -b 16", 1.5, "sine 300-2000");

  struct Case {
    std::string name;
    std::filesystem::path source;
    std::string encode;  // ffmpeg arguments between the inputs and the output
    std::uint32_t channels;
    std::int64_t codecFrame;
    double minSnrDb;
  };
  const Case cases[] = {
      {"voice-memo.m4a", mono, "-c:a aac -b:a 96k", 1, 1024, 20},
      {"stereo.m4a", stereo, "-c:a aac -b:a 160k", 2, 1024, 20},
      {"episode.mp3", stereo, "-c:a libmp3lame -b:a 192k", 2, 1152, 20},
      {"call.webm", stereo, "-c:a libopus -b:a 128k", 2, 960, 20},
      // Lossless, as integers: planar (ALAC) and interleaved (PCM in Matroska).
      {"lossless.m4a", stereo, "-c:a alac", 2, 4096, 90},
      {"pcm.mkv", stereo, "-c:a pcm_s16le", 2, 0, 90},
      {"film.mp4", stereo,
       "-f lavfi -i testsrc=size=64x48:rate=10 -map 1:v -map 0:a -c:v mpeg4 -c:a aac -b:a 160k "
       "-shortest",
       2, 1024, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir_ / ("case-" + c.name);
    std::filesystem::create_directory(folder);
    const auto path = folder / c.name;
    ffmpeg("-i " + shellQuote(c.source.string()) + " " + c.encode + " " + shellQuote(path.string()));
    const std::vector<float> reference = soxDecode(c.source, dir_);
    const auto sourceFrames = static_cast<std::int64_t>(reference.size() / c.channels);

    AudioFile file(path);
    EXPECT_EQ(file.processingFormat(),
              AudioFormat(CommonFormat::pcmFormatFloat32, 48000, c.channels, false));
    EXPECT_LE(std::abs(file.length() - sourceFrames), c.codecFrame) << file.length();
    auto all = readAll(file);
    ASSERT_EQ(all->frameLength(), file.length());
    PcmBuffer after(file.processingFormat(), 16);
    file.read(after);
    EXPECT_EQ(after.frameLength(), 0u);

    for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
      SCOPED_TRACE("channel " + std::to_string(ch));
      std::vector<float> original(static_cast<std::size_t>(sourceFrames));
      for (std::int64_t i = 0; i < sourceFrames; ++i) original[i] = reference[i * c.channels + ch];
      const Match match = bestMatch(all->floatChannelData()[ch], all->frameLength(), original, 1500);
      EXPECT_EQ(match.lag, 0);
      EXPECT_GE(match.snrDb, c.minSnrDb);
    }

    // Block by block, the same frames in the same order, up to the same end.
    AudioFile blocks(path);
    PcmBuffer block(blocks.processingFormat(), 1000);
    std::int64_t at = 0;
    for (;;) {
      blocks.read(block);
      if (block.frameLength() == 0) break;
      ASSERT_LE(at + block.frameLength(), all->frameLength());
      for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
        ASSERT_EQ(0, std::memcmp(block.floatChannelData()[ch], all->floatChannelData()[ch] + at,
                                 block.frameLength() * sizeof(float)));
      }
      at += block.frameLength();
      EXPECT_EQ(blocks.framePosition(), at);
    }
    EXPECT_EQ(at, file.length());

    // Reading leaves nothing beside the file.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{c.name});
  }
}

// An MP3 without the encoder's tag gives its length only as an estimate; the reader counts it, so
// the length is what the reads deliver.
TEST_F(AudioFileTest, UntaggedMp3LengthIsTheFramesItHolds) {
  ASSERT_TRUE(testing::commandExists("ffmpeg")) << "ffmpeg is needed";
  const auto source = dir_ / "source.wav";
  synth(source, "-r 44100 -c 2 -b 16", 1.3, "sine 440 sine 660");
  const auto path = dir_ / "untagged.mp3";
  ffmpeg("-i " + shellQuote(source.string()) + " -c:a libmp3lame -b:a 128k -write_xing 0 " +
         shellQuote(path.string()));
  AudioFile file(path);
  const std::int64_t length = file.length();
  PcmBuffer block(file.processingFormat(), 4096);
  std::int64_t total = 0;
  do {
    file.read(block);
    total += block.frameLength();
  } while (block.frameLength() > 0);
  EXPECT_EQ(total, length);
  EXPECT_GT(total, 57330);  // the decoder's delay and the last frame's padding stay in
}

// A container without sound, text under an audio name, and M4A files cut short (with the index
// at the end, so it is gone; and at the front, so the data it indexes is missing) are refused
// when they are opened, as damaged files that name themselves.
TEST_F(AudioFileTest, MediaWithoutReadableAudioFailsWithClearErrors) {
  ASSERT_TRUE(testing::commandExists("ffmpeg")) << "ffmpeg is needed";
  const auto source = dir_ / "source.wav";
  synth(source, "-r 48000 -c 1 -b 16", 2, "sine 300-2000");
  ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v mpeg4 " +
         shellQuote((dir_ / "silent.mp4").string()));
  testing::writeFileText(dir_ / "notes.m4a", "Shopping: milk, bread, and the audio from Tuesday.\n");
  struct Case {
    std::string name;
    std::string says;
  };
  std::vector<Case> cases = {
      {"silent.mp4", "no audio stream"},
      {"notes.m4a", "not a readable audio file"},
  };
  // Cut in the middle of a packet or between two, wherever the encoder's packets fall.
  const auto cutFiles = [&](const std::string& movflags, const std::string& name,
                            const std::string& says) {
    const auto whole = dir_ / ("whole-" + name);
    ffmpeg("-i " + shellQuote(source.string()) + " -c:a aac " + movflags + " " +
           shellQuote(whole.string()));
    const auto bytes = testing::readFileBytes(whole);
    EXPECT_NO_THROW(AudioFile{whole});
    for (const std::size_t tenths : {3u, 6u, 9u}) {
      const std::string cut = std::to_string(tenths) + "-" + name;
      testing::writeFileBytes(dir_ / cut, std::vector<std::uint8_t>(
                                              bytes.begin(), bytes.begin() + bytes.size() * tenths / 10));
      cases.push_back({cut, says});
    }
  };
  {
    // A WebM or Matroska file has no index of every packet; its header states its length.
    const auto whole = dir_ / "whole.webm";
    ffmpeg("-i " + shellQuote(source.string()) + " -c:a libopus " + shellQuote(whole.string()));
    const auto bytes = testing::readFileBytes(whole);
    EXPECT_NO_THROW(AudioFile{whole});
    testing::writeFileBytes(dir_ / "cut.webm", std::vector<std::uint8_t>(
                                                   bytes.begin(), bytes.begin() + bytes.size() / 2));
    cases.push_back({"cut.webm", "cut off"});
  }
  cutFiles("", "cut.m4a", "not a readable audio file");
  cutFiles("-movflags +faststart", "cut-indexed.m4a", "cut off");
  {
    // Exactly where a packet starts in the middle of the data, so the demuxer ends cleanly there.
    const auto whole = dir_ / "whole-cut-indexed.m4a";
    const auto positions = dir_ / "positions.txt";
    ASSERT_EQ(runCommand("ffprobe -v error -select_streams a -show_entries packet=pos -of csv=p=0 " +
                         shellQuote(whole.string()) + " > " + shellQuote(positions.string())),
              0);
    std::vector<std::size_t> starts;
    const auto listing = testing::readFileBytes(positions);
    std::istringstream lines(std::string(listing.begin(), listing.end()));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
        starts.push_back(std::stoul(line));
      }
    }
    ASSERT_GT(starts.size(), 10u);
    const auto bytes = testing::readFileBytes(whole);
    testing::writeFileBytes(dir_ / "boundary-cut.m4a",
                            std::vector<std::uint8_t>(bytes.begin(),
                                                      bytes.begin() + starts[starts.size() / 2]));
    cases.push_back({"boundary-cut.m4a", "cut off"});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / c.name;
    try {
      AudioFile file(path);
      ADD_FAILURE() << "opened, " << file.length() << " frames";
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.domain(), PlatformError::fileDomain);
      EXPECT_EQ(e.code(), PlatformError::fileReadCorruptFile);
      EXPECT_EQ(e.filePath(), path.string());
      EXPECT_NE(e.localizedDescription().find("\u201C" + path.string() + "\u201D"),
                std::string::npos)
          << e.localizedDescription();
      EXPECT_NE(e.localizedDescription().find(c.says), std::string::npos)
          << e.localizedDescription();
    }
  }
}

// Files of every kind libsndfile reads still go to it, whatever their name, and read exactly as
// it decodes them. (FFmpeg decodes MP3 and FLAC too, to other frames: a file sent the wrong way
// shows.)
TEST_F(AudioFileTest, LibsndfileContainersReadAsItDecodesThem) {
  ASSERT_TRUE(testing::commandExists("ffmpeg")) << "ffmpeg is needed";
  const auto source = dir_ / "source.wav";
  synth(source, "-r 44100 -c 2 -b 16", 1.3, "sine 440 sine 660");
  const std::string in = shellQuote(source.string());
  struct Case {
    std::string name;
    std::string make;  // writes {out}
  };
  const Case cases[] = {
      {"tagged.mp3", "ffmpeg -nostdin -v error -y -i " + in + " -c:a libmp3lame {out}"},
      {"bare.mp3", "ffmpeg -nostdin -v error -y -i " + in +
                       " -c:a libmp3lame -id3v2_version 0 -write_xing 0 -f mp3 {out}"},
      {"mp3-named.wav", "ffmpeg -nostdin -v error -y -i " + in + " -c:a libmp3lame -f mp3 {out}"},
      {"sound.flac", "sox " + in + " {out}"},
      {"sound.caf", "ffmpeg -nostdin -v error -y -i " + in + " -c:a pcm_s16le {out}"},
      {"sound.wav", "sox " + in + " {out}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / c.name;
    std::string command = c.make;
    command.replace(command.find("{out}"), 5, shellQuote(path.string()));
    ASSERT_EQ(runCommand(command), 0) << command;
    const auto frames = static_cast<std::int64_t>(sndfileDecode(path).size() / 2);
    ASSERT_GT(frames, 0);
    expectReadsAsSndfileDoes(path, frames);
  }
}

// Ogg Opus (what voice-note apps send) and Ogg Vorbis. A stream cut short has no last page to
// state its end, and a page that fails its checksum is skipped by the decoders: both read as less
// than the file holds. Each is refused when it is opened; a good file reads as before.
TEST_F(AudioFileTest, CutOrDamagedOggIsRefusedWhenOpened) {
  ASSERT_TRUE(testing::commandExists("ffmpeg")) << "ffmpeg is needed";
  const auto source = dir_ / "source.wav";
  synth(source, "-r 48000 -c 1 -b 16", 3, "sine 300-2000");
  const auto stereo = dir_ / "stereo.wav";
  synth(stereo, "-r 44100 -c 2 -b 16", 2, "sine 300 sine 500");
  struct Encoding {
    std::string name;
    std::string make;  // a command with {in} and {out}
    std::int64_t frames;
  };
  const Encoding encodings[] = {
      // Short pages, as voice-note apps write them, and FFmpeg's default of one second.
      {"note.opus", "ffmpeg -nostdin -v error -y -i {in} -c:a libopus -page_duration 100000 {out}",
       144000},
      {"stereo.opus", "ffmpeg -nostdin -v error -y -i {stereo} -c:a libopus {out}", 96000},
      {"note.ogg", "ffmpeg -nostdin -v error -y -i {in} -c:a libvorbis {out}", 144000},
      {"sox.ogg", "sox {in} {out}", 144000},
  };
  for (const Encoding& encoding : encodings) {
    SCOPED_TRACE(encoding.name);
    const auto good = dir_ / encoding.name;
    std::string command = encoding.make;
    command.replace(command.find("{out}"), 5, shellQuote(good.string()));
    if (command.find("{in}") != std::string::npos) {
      command.replace(command.find("{in}"), 4, shellQuote(source.string()));
    } else {
      command.replace(command.find("{stereo}"), 8, shellQuote(stereo.string()));
    }
    ASSERT_EQ(runCommand(command), 0) << command;
    expectReadsAsSndfileDoes(good, encoding.frames);

    const auto bytes = testing::readFileBytes(good);
    const std::vector<OggPage> pages = oggPages(bytes);
    ASSERT_GE(pages.size(), 4u);
    {
      // A tagger's ID3v1 tag behind the last page takes nothing away.
      SCOPED_TRACE("tagged");
      auto tagged = bytes;
      const std::string tag = "TAG" + std::string(125, ' ');
      tagged.insert(tagged.end(), tag.begin(), tag.end());
      const auto file = dir_ / ("tagged-" + encoding.name);
      testing::writeFileBytes(file, tagged);
      AudioFile opened(file);
      EXPECT_EQ(opened.length(), encoding.frames);
      EXPECT_TRUE(readInBlocks(opened) == sndfileDecode(good));
    }
    // Cut inside a page, and exactly between two pages, where nothing looks broken but the
    // stream's last page is missing.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cuts;
    for (const std::size_t percent : {20u, 50u, 75u, 99u}) {
      cuts.push_back({std::to_string(percent) + "%", prefix(bytes, bytes.size() * percent / 100)});
    }
    cuts.push_back({"between pages", prefix(bytes, pages[pages.size() / 2].offset)});
    cuts.push_back({"before the last page", prefix(bytes, pages.back().offset)});
    for (const auto& [where, cutBytes] : cuts) {
      SCOPED_TRACE("cut " + where);
      const auto cut = dir_ / ("cut-" + encoding.name);
      testing::writeFileBytes(cut, cutBytes);
      expectTruncated(cut);
    }

    // Damage that a checksum does not show: a page left out and a last page that states more
    // than the stream holds are refused; packets spoilt with their page's checksum made good
    // again are refused or read to their full length.
    struct Damage {
      std::string what;
      std::vector<std::uint8_t> bytes;
      bool refused;
    };
    std::vector<Damage> damaged;
    {
      auto dropped = bytes;
      const OggPage& page = pages[pages.size() / 2];
      dropped.erase(dropped.begin() + page.offset, dropped.begin() + page.offset + page.size);
      damaged.push_back({"a page left out", dropped, true});
      auto longer = bytes;
      std::int64_t granule = 0;
      std::memcpy(&granule, longer.data() + pages.back().offset + 6, 8);
      granule += 10000;
      std::memcpy(longer.data() + pages.back().offset + 6, &granule, 8);
      resealOggPage(longer, pages.back());
      damaged.push_back({"a last page that claims more", longer, true});
    }
    for (std::size_t p = 2; p < pages.size(); ++p) {
      auto spoilt = bytes;
      const std::size_t middle = pages[p].offset + pages[p].size / 2;
      for (std::size_t i = 0; i < 8; ++i) spoilt[middle + i] ^= 0xA5;
      resealOggPage(spoilt, pages[p]);
      damaged.push_back({"packets spoilt in page " + std::to_string(p), spoilt, false});
    }
    for (const Damage& damage : damaged) {
      SCOPED_TRACE(damage.what);
      const auto file = dir_ / ("damaged-" + encoding.name);
      testing::writeFileBytes(file, damage.bytes);
      const bool refused = refusedOrWhole(file);
      if (damage.refused) EXPECT_TRUE(refused) << "the damage went unnoticed";
    }
  }
}

// Bytes flipped anywhere in an Ogg Opus file: every variant is refused with the clear error, or
// delivers exactly the length it states. None loses audio and reports success.
TEST_F(AudioFileTest, FlippedBytesInOggOpusNeverLoseAudioInSilence) {
  ASSERT_TRUE(testing::commandExists("ffmpeg")) << "ffmpeg is needed";
  const auto source = dir_ / "source.wav";
  synth(source, "-r 48000 -c 1 -b 16", 3, "sine 300-2000");
  const auto good = dir_ / "note.opus";
  ffmpeg("-i " + shellQuote(source.string()) + " -c:a libopus -page_duration 200000 " +
         shellQuote(good.string()));
  const auto bytes = testing::readFileBytes(good);
  constexpr std::size_t kVariants = 150;
  int refused = 0;
  for (std::size_t v = 0; v < kVariants; ++v) {
    const std::size_t position = v * bytes.size() / kVariants;
    SCOPED_TRACE("byte " + std::to_string(position) + " flipped");
    auto flipped = bytes;
    flipped[position] ^= 0xFF;
    const auto file = dir_ / "flipped.opus";
    testing::writeFileBytes(file, flipped);
    refused += refusedOrWhole(file) ? 1 : 0;
  }
  // Every byte of an Ogg file lies in a checksummed page, so each of these is found.
  EXPECT_EQ(refused, static_cast<int>(kVariants));
}

// A FLAC stream header states the total of frames; one that promises more than the frames decode
// (a damaged header, or a file cut anywhere, even between two frames) is refused when the file is
// opened rather than read short. A total of 0 means "unknown": such a file reads to its end.
TEST_F(AudioFileTest, FlacThatStatesMoreFramesThanItHoldsIsRefused) {
  const auto good = dir_ / "good.flac";
  synth(good, "-r 44100 -c 2 -b 16", 1.2345, "sine 300-2000");
  constexpr std::int64_t kFrames = 54441;
  expectReadsAsSndfileDoes(good, kFrames);
  const auto bytes = testing::readFileBytes(good);
  ASSERT_GT(bytes.size(), 26u);
  ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "fLaC");
  // The 36-bit total of STREAMINFO: the low half of byte 21, then bytes 22 to 25.
  const auto withTotal = [&](std::uint64_t total) {
    auto patched = bytes;
    patched[21] = static_cast<std::uint8_t>((patched[21] & 0xF0) | ((total >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i) patched[22 + i] = static_cast<std::uint8_t>(total >> (24 - 8 * i));
    return patched;
  };
  ASSERT_EQ(withTotal(kFrames), bytes);

  const auto unknown = dir_ / "unknown.flac";
  testing::writeFileBytes(unknown, withTotal(0));
  expectReadsAsSndfileDoes(unknown, kFrames);

  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"a total one frame too many", withTotal(kFrames + 1)},
      {"a total of hours", withTotal(std::uint64_t{1} << 35)},
      {"cut at 60%", prefix(bytes, bytes.size() * 6 / 10)},
      {"cut in the last frame", prefix(bytes, bytes.size() - 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_ / "damaged.flac";
    testing::writeFileBytes(file, c.bytes);
    try {
      AudioFile opened(file);
      ADD_FAILURE() << "opened with " << opened.length() << " frames";
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.code(), PlatformError::fileReadCorruptFile) << e.what();
      EXPECT_EQ(e.filePath(), file.string());
      EXPECT_NE(e.localizedDescription().find("couldn\u2019t be opened"), std::string::npos)
          << e.what();
    }
  }
}

// A file cut while it is open (another program still writing it, or rewriting it) has a length
// its data no longer holds: the read that finds the data ending fails, naming the file, rather
// than the file reading short as if it were a shorter recording.
TEST_F(AudioFileTest, AFileCutAfterItWasOpenedFailsTheReadThatFindsTheEnd) {
  ASSERT_TRUE(testing::commandExists("ffmpeg")) << "ffmpeg is needed";
  // Long enough that the half cut away has not been read ahead into a buffer when it opens.
  const auto source = dir_ / "source.wav";
  synth(source, "-r 16000 -c 1 -b 16", 60, "sine 300-2000");
  const auto m4a = dir_ / "memo.m4a";
  ffmpeg("-i " + shellQuote(source.string()) + " -c:a aac " + shellQuote(m4a.string()));
  const auto webm = dir_ / "note.webm";
  ffmpeg("-i " + shellQuote(source.string()) + " -c:a libopus " + shellQuote(webm.string()));
  for (const auto& file : {source, m4a, webm}) {
    SCOPED_TRACE(file.filename().string());
    AudioFile opened(file);
    std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
    PcmBuffer block(opened.processingFormat(), 1000);
    try {
      do {
        opened.read(block);
      } while (block.frameLength() > 0);
      ADD_FAILURE() << "read " << opened.framePosition() << " of " << opened.length()
                    << " frames without an error";
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.code(), PlatformError::fileReadCorruptFile) << e.what();
      EXPECT_EQ(e.filePath(), file.string());
      EXPECT_LT(opened.framePosition(), opened.length());
    }
  }
}

// RF64, Wave64, AIFF, AIFC, AU and big-endian WAV cut short are refused as a plain WAV is: the
// data size in the header is checked against the bytes present. The sizes stream writers leave
// when they cannot come back (sox and FFmpeg writing to a pipe, AU's 0xFFFFFFFF) are not a promise,
// and such files read as far as their data goes.
TEST_F(AudioFileTest, CutUncompressedContainersAreRefusedLikeACutWav) {
  ASSERT_TRUE(testing::commandExists("ffmpeg")) << "ffmpeg is needed";
  const auto source = dir_ / "source.wav";
  synth(source, "-r 16000 -c 2 -b 16", 1, "sine 440 sine 660");
  const std::string in = shellQuote(source.string());
  struct Case {
    std::string name;
    std::string make;  // writes {out}
  };
  const Case cases[] = {
      {"f.rf64.wav", "ffmpeg -nostdin -v error -y -i " + in + " -rf64 always {out}"},
      {"f.w64", "sox " + in + " {out}"},
      {"ff.w64", "ffmpeg -nostdin -v error -y -i " + in + " {out}"},
      {"f.aiff", "sox " + in + " {out}"},
      {"f.aifc", "sox " + in + " {out}"},
      {"ff.aiff", "ffmpeg -nostdin -v error -y -i " + in + " {out}"},
      {"f.au", "sox " + in + " {out}"},
      {"rifx.wav", "sox " + in + " -B {out}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto good = dir_ / c.name;
    std::string command = c.make;
    command.replace(command.find("{out}"), 5, shellQuote(good.string()));
    ASSERT_EQ(runCommand(command), 0) << command;
    expectReadsAsSndfileDoes(good, 16000);
    const auto bytes = testing::readFileBytes(good);
    for (const std::size_t percent : {40u, 90u}) {
      SCOPED_TRACE(std::to_string(percent) + "%");
      const auto cut = dir_ / ("cut-" + c.name);
      testing::writeFileBytes(cut, prefix(bytes, bytes.size() * percent / 100));
      expectTruncated(cut);
    }
  }

  // AU: a data size beyond a whole file, and the little-endian variant cut short.
  const auto au = testing::readFileBytes(dir_ / "f.au");
  ASSERT_EQ(std::memcmp(au.data(), ".snd", 4), 0);
  {
    auto beyond = au;
    beyond[8] = 0x00;
    beyond[9] = 0x10;  // about a megabyte more than there is
    testing::writeFileBytes(dir_ / "beyond.au", beyond);
    expectTruncated(dir_ / "beyond.au");
  }
  {
    auto little = au;
    std::memcpy(little.data(), "dns.", 4);
    for (std::size_t field = 4; field < 24; field += 4) {
      std::reverse(little.begin() + field, little.begin() + field + 4);
    }
    const std::uint32_t dataOffset = little[4] | little[5] << 8;
    // The samples are little-endian too.
    for (std::size_t i = dataOffset; i + 1 < little.size(); i += 2) {
      std::swap(little[i], little[i + 1]);
    }
    testing::writeFileBytes(dir_ / "little.au", little);
    expectReadsAsSndfileDoes(dir_ / "little.au", 16000);
    testing::writeFileBytes(dir_ / "cut-little.au", prefix(little, little.size() / 2));
    expectTruncated(dir_ / "cut-little.au");
  }

  // Streamed: an AU of unknown size, and what sox and FFmpeg write into a pipe, each cut short.
  // They read as far as their frames go.
  struct Streamed {
    std::string name;
    std::string make;  // writes to standard output
  };
  const Streamed streams[] = {
      {"pipe-sox.aiff", "sox " + in + " -t aiff -"},
      {"pipe-ff.aiff", "ffmpeg -nostdin -v error -i " + in + " -f aiff -"},
      {"pipe-ff.w64", "ffmpeg -nostdin -v error -i " + in + " -f w64 -"},
      {"pipe-ff.au", "ffmpeg -nostdin -v error -i " + in + " -f au -"},
  };
  for (const Streamed& s : streams) {
    SCOPED_TRACE(s.name);
    const auto whole = dir_ / s.name;
    ASSERT_EQ(runCommand(s.make + " | cat > " + shellQuote(whole.string())), 0);
    const auto bytes = testing::readFileBytes(whole);
    const auto cut = dir_ / ("cut-" + s.name);
    testing::writeFileBytes(cut, prefix(bytes, bytes.size() * 6 / 10));
    AudioFile file(cut);
    EXPECT_GT(file.length(), 8000);
    EXPECT_LT(file.length(), 10000);
    const std::vector<float> samples = readInBlocks(file);
    EXPECT_TRUE(samples == sndfileDecode(cut));
  }
  {
    auto unknown = au;
    std::fill(unknown.begin() + 8, unknown.begin() + 12, 0xFF);
    const auto cut = dir_ / "unknown.au";
    testing::writeFileBytes(cut, prefix(unknown, unknown.size() / 2));
    AudioFile file(cut);
    const std::uint32_t dataOffset = au[7] | au[6] << 8;
    EXPECT_EQ(file.length(), static_cast<std::int64_t>((unknown.size() / 2 - dataOffset) / 4));
    readInBlocks(file);
  }
}

// A recording piped in (a FIFO, or a pipe named through /proc) reads like the same file on disk:
// it is copied into a private temporary file first, which leaves nothing behind. libsndfile never
// sees the pipe (its MP3 path reads outside its buffer on one).
TEST_F(AudioFileTest, PipedInputReadsLikeTheFile) {
  ASSERT_TRUE(testing::commandExists("ffmpeg")) << "ffmpeg is needed";
  const auto source = dir_ / "source.wav";
  synth(source, "-r 44100 -c 2 -b 16", 1.3, "sine 440 sine 660");
  const auto mp3 = dir_ / "song.mp3";
  ffmpeg("-i " + shellQuote(source.string()) + " -c:a libmp3lame -b:a 128k " +
         shellQuote(mp3.string()));
  const auto opus = dir_ / "note.opus";
  ffmpeg("-i " + shellQuote(source.string()) + " -c:a libopus " + shellQuote(opus.string()));
  const auto m4a = dir_ / "memo.m4a";
  ffmpeg("-i " + shellQuote(source.string()) + " -c:a aac " + shellQuote(m4a.string()));

  // The copy goes to TMPDIR: an empty folder of the test's own, checked afterwards.
  const auto spool = dir_ / "tmp";
  std::filesystem::create_directory(spool);
  const char* oldTmp = std::getenv("TMPDIR");
  const std::optional<std::string> savedTmp =
      oldTmp ? std::optional<std::string>(oldTmp) : std::nullopt;
  ::setenv("TMPDIR", spool.c_str(), 1);
  // A reader that refuses the input closes the pipe under the writer.
  const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);

  const auto writeAll = [](int fd, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    ::close(fd);
  };
  for (const auto& file : {source, mp3, opus, m4a}) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(file.filename().string() + (fifo ? " through a FIFO" : " through a pipe"));
      const auto bytes = testing::readFileBytes(file);
      std::filesystem::path name;
      std::thread writer;
      int pipeFds[2] = {-1, -1};
      if (fifo) {
        name = dir_ / "input.fifo";
        ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
        writer = std::thread([&] { writeAll(::open(name.c_str(), O_WRONLY | O_CLOEXEC), bytes); });
      } else {
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        name = "/proc/self/fd/" + std::to_string(pipeFds[0]);
        writer = std::thread([&] { writeAll(pipeFds[1], bytes); });
      }
      std::vector<float> piped;
      std::int64_t pipedLength = -1;
      try {
        AudioFile opened(name);
        pipedLength = opened.length();
        piped = readInBlocks(opened);
        EXPECT_TRUE(std::filesystem::is_empty(spool));
      } catch (const PlatformError& e) {
        ADD_FAILURE() << e.what();
      }
      writer.join();
      if (fifo) std::filesystem::remove(name);
      if (pipeFds[0] >= 0) ::close(pipeFds[0]);

      AudioFile onDisk(file);
      EXPECT_EQ(pipedLength, onDisk.length());
      EXPECT_TRUE(piped == readInBlocks(onDisk));
      EXPECT_TRUE(std::filesystem::is_empty(spool));
    }
  }
  std::signal(SIGPIPE, oldPipe);
  if (savedTmp) {
    ::setenv("TMPDIR", savedTmp->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// libsndfile, given bytes it cannot place, looks for resource forks beside the file: "._" and
// ".AppleDouble/" in the current folder. Only files that begin with a container it reads go to
// it. The check: a current folder holding both, watched with inotify, which reports every open of
// anything in it; files of other kinds, read from elsewhere, open nothing there.
TEST_F(AudioFileTest, OnlyTheFileItselfIsOpened) {
  ASSERT_TRUE(testing::commandExists("ffmpeg")) << "ffmpeg is needed";
  const auto files = dir_ / "files";
  std::filesystem::create_directory(files);
  const auto source = files / "source.wav";
  synth(source, "-r 48000 -c 1 -b 16", 0.5, "sine 440");
  const std::string in = shellQuote(source.string());
  ffmpeg("-i " + in + " -c:a aac " + shellQuote((files / "memo.m4a").string()));
  ffmpeg("-i " + in + " -c:a libopus " + shellQuote((files / "call.webm").string()));
  ffmpeg("-i " + in + " -c:a aac -f adts " + shellQuote((files / "raw.aac").string()));
  ffmpeg("-i " + in + " -c:a flac " + shellQuote((files / "flac.oga").string()));
  std::vector<std::uint8_t> noise(5000);
  std::uint32_t state = 7;
  for (auto& b : noise) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  testing::writeFileBytes(files / "noise.wav", noise);
  auto avi = noise;
  const std::string riffAvi("RIFF\x10\0\0\0AVI ", 12);
  std::copy(riffAvi.begin(), riffAvi.end(), avi.begin());
  testing::writeFileBytes(files / "clip.avi.wav", avi);
  testing::writeFileText(files / "notes.mp3", "not audio at all\n");
  // Readable ones: through FFmpeg (M4A, WebM, ADTS, Ogg FLAC) or libsndfile (the WAV).
  const std::vector<std::string> readable = {"memo.m4a", "call.webm", "raw.aac", "flac.oga",
                                             "source.wav"};

  const auto trap = dir_ / "trap";
  std::filesystem::create_directories(trap / ".AppleDouble");
  testing::writeFileText(trap / "._", "resource fork");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, trap.c_str(), IN_OPEN), 0);
  ASSERT_GE(::inotify_add_watch(watch, (trap / ".AppleDouble").c_str(), IN_OPEN), 0);
  const auto opensInTrap = [&] {
    std::vector<std::string> names;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
      for (char* at = events; at < events + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        names.push_back(event->len ? event->name : "(the folder itself)");
        at += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  };

  const int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(home, 0);
  ASSERT_EQ(::chdir(trap.c_str()), 0);
  // The watch sees an open of the trap: the check can fail.
  ::close(::open("._", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(opensInTrap(), std::vector<std::string>{"._"});
  for (const auto& entry : std::filesystem::directory_iterator(files)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const bool shouldRead = std::find(readable.begin(), readable.end(), name) != readable.end();
    try {
      AudioFile file(entry.path());
      EXPECT_TRUE(shouldRead);
      EXPECT_GT(file.length(), 0);
    } catch (const PlatformError& e) {
      EXPECT_FALSE(shouldRead) << e.what();
      EXPECT_EQ(e.code(), PlatformError::fileReadCorruptFile);
      EXPECT_NE(e.localizedDescription().find("not a readable audio file"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(opensInTrap(), std::vector<std::string>{});
  }
  EXPECT_EQ(::fchdir(home), 0);
  ::close(home);
  ::close(watch);
}

TEST_F(AudioFileTest, HeaderOnlyFileHasNoFrames) {
  const auto path = dir_ / "silent.wav";
  ASSERT_EQ(runCommand("sox -n -r 16000 -c 1 -b 16 " + shellQuote(path.string()) + " trim 0 0"), 0);
  AudioFile file(path);
  EXPECT_EQ(file.length(), 0);
  PcmBuffer buffer(file.processingFormat(), 0);
  file.read(buffer);
  EXPECT_EQ(buffer.frameLength(), 0u);
}

}  // namespace
}  // namespace tessaphon::audio
