#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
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
    ADD_FAILURE() << "a truncated WAV opened";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.code(), PlatformError::fileReadCorruptFile);
    EXPECT_NE(e.localizedDescription().find("truncated"), std::string::npos) << e.what();
  }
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
