/*
 * Drives sample-rate, channel and format conversion end to end through a pull interface: convert()
 * fills one output buffer and calls the given block when it needs input, and the block answers
 * with a buffer and a status. convertAll runs that loop for a list of inputs and joins the planar
 * output, which the tests compare with analytic values, hand-computed numbers or a second
 * converter. Tests that need other answers from the block, or another output layout, call
 * convert() themselves. A converter that has reached the end of its stream stays ended, so each
 * stream gets a new one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/audio/RateConverter.h"
#include "tests/platform/audio/AudioTestSupport.h"

namespace tessaphon::audio {
namespace {

using testing::makeBuffer;
using testing::sineAt;

// Deinterleaved Float32 is the layout convertAll relies on when it copies a channel as one
// contiguous run of floats.
AudioFormat planar(double rate, std::uint32_t channels) {
  return AudioFormat(CommonFormat::pcmFormatFloat32, rate, channels, false);
}

struct Conversion {
  std::vector<std::vector<float>> channels;  // planar output
  std::vector<ConverterOutputStatus> statuses;
  // Counts the request answered with endOfStream too, so draining n inputs gives n + 1 when the
  // end is asked for once.
  int inputRequests = 0;
};

// Feeds `inputs` one per request (then end of stream) and converts into planar float output
// buffers of `capacity` frames until the converter reports the end.
Conversion convertAll(RateConverter& converter,
                      const std::vector<std::shared_ptr<PcmBuffer>>& inputs,
                      std::uint32_t capacity) {
  Conversion run;
  run.channels.resize(converter.outputFormat().channelCount());
  std::size_t next = 0;
  // The block hands out raw pointers, which stay valid because the caller's vector holds the
  // buffers for the whole run. The casts give both returns the same type, as a lambda without a
  // declared return type requires.
  const ConverterInputBlock block = [&](std::uint32_t, ConverterInputStatus& status) {
    ++run.inputRequests;
    // The index stays put here, so a further request would get endOfStream again instead of
    // reading past the vector.
    if (next == inputs.size()) {
      status = ConverterInputStatus::endOfStream;
      return static_cast<const PcmBuffer*>(nullptr);
    }
    status = ConverterInputStatus::haveData;
    return static_cast<const PcmBuffer*>(inputs[next++].get());
  };
  // The bound turns a converter that never ends into a finished run whose last status is not
  // endOfStream, instead of a hang.
  for (int guard = 0; guard < 100000; ++guard) {
    PcmBuffer out(converter.outputFormat(), capacity);
    std::optional<PlatformError> error;
    const ConverterOutputStatus status = converter.convert(out, error, block);
    run.statuses.push_back(status);
    // EXPECT, because ASSERT needs a function returning void; the break below does the stopping.
    // Both come before the samples are read, so nothing from a failed call reaches the result.
    EXPECT_NE(status, ConverterOutputStatus::error) << (error ? error->what() : "");
    if (status == ConverterOutputStatus::error) break;
    for (std::uint32_t c = 0; c < out.format().channelCount(); ++c) {
      const float* d = out.floatChannelData()[c];
      run.channels[c].insert(run.channels[c].end(), d, d + out.frameLength());
    }
    // Checked only after the copy, so frames delivered together with the end status would still be
    // counted.
    if (status == ConverterOutputStatus::endOfStream) break;
  }
  return run;
}

// The offset moves the start time and not the phase formula, so consecutive blocks join into one
// sine: a block with from = 16384 at 44100 Hz starts at about 0.3715 s.
std::shared_ptr<PcmBuffer> sine(double rate, std::uint32_t frames, double frequency,
                                std::uint32_t from = 0) {
  return makeBuffer(
      CommonFormat::pcmFormatFloat32, rate, 1, false, frames,
      [=](std::uint32_t, std::uint32_t i) { return sineAt(frequency, (from + i) / rate); });
}

TEST(RateConverterTest, DeliversRoundedRatioOfFramesAndThenEndOfStream) {
  struct Case {
    double from, to;
    std::uint32_t frames;
    std::size_t expected;
  };
  // Expected counts are frames * to / from, rounded: 1000 * 16000 / 44100 = 362.8 gives 363, while
  // equal rates keep all 777.
  const Case cases[] = {
      {44100, 16000, 1000, 363}, {48000, 16000, 4800, 1600}, {22050, 16000, 2205, 1600},
      {8000, 16000, 800, 1600},  {16000, 16000, 777, 777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    auto converter = makeRateConverter(planar(c.from, 1), planar(c.to, 1));
    ASSERT_NE(converter, nullptr);
    const Conversion run = convertAll(*converter, {sine(c.from, c.frames, 440)}, 4096);
    EXPECT_EQ(run.channels[0].size(), c.expected);
    EXPECT_EQ(run.statuses.back(), ConverterOutputStatus::endOfStream);
    // Once ended, it stays ended without asking for input again.
    const int requests = run.inputRequests;
    PcmBuffer out(converter->outputFormat(), 16);
    std::optional<PlatformError> error;
    // The block is null, so this call can succeed only if the converter answers without asking for
    // input.
    EXPECT_EQ(converter->convert(out, error, nullptr), ConverterOutputStatus::endOfStream);
    EXPECT_EQ(out.frameLength(), 0u);
    EXPECT_EQ(run.inputRequests, requests);
  }
}

// No delay and a clean pass band: away from the cut-off edges the output follows the analytic
// sine at the output times (a delay of one output sample would already be off by about 0.1).
TEST(RateConverterTest, FollowsTheAnalyticSine) {
  struct Case {
    double from, to, frequency;
  };
  // Each frequency lies below half of the lower rate, so the sine must survive the conversion:
  // 5000 Hz is under the 8000 Hz limit of 16000 Hz input.
  const Case cases[] = {
      {48000, 16000, 440}, {44100, 16000, 1000}, {22050, 16000, 3000},
      {8000, 16000, 440},  {16000, 44100, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    auto converter = makeRateConverter(planar(c.from, 1), planar(c.to, 1));
    const std::uint32_t frames = static_cast<std::uint32_t>(c.from);  // one second
    const Conversion run = convertAll(*converter, {sine(c.from, frames, c.frequency)}, 4096);
    // The margin of 0.02 s leaves out about 320 samples at each end for 16000 Hz output.
    EXPECT_LE(testing::maxSineError(run.channels[0], c.to, c.frequency, 1.0, 0.02), 1e-5);
  }
}

TEST(RateConverterTest, StreamedBlocksGiveTheSameOutputAsOneBuffer) {
  const std::uint32_t total = 44100;
  std::vector<std::shared_ptr<PcmBuffer>> blocks;
  // Gives blocks of 16384, 16384 and 11332 frames; the min cuts the last one to what is left.
  for (std::uint32_t at = 0; at < total; at += 16384) {
    blocks.push_back(sine(44100, std::min(16384u, total - at), 700, at));
  }
  auto whole = makeRateConverter(planar(44100, 1), planar(16000, 1));
  auto streamed = makeRateConverter(planar(44100, 1), planar(16000, 1));
  const Conversion one = convertAll(*whole, {sine(44100, total, 700)}, 16000);
  // The first block yields about 5944 output frames, more than the 5462 that fit, so output
  // buffers and input blocks end at different places and state must carry over both kinds of edge.
  const Conversion many = convertAll(*streamed, blocks, 5462);
  // ASSERT, because the loop below indexes both vectors by the size of the first.
  ASSERT_EQ(one.channels[0].size(), many.channels[0].size());
  float worst = 0;
  for (std::size_t i = 0; i < one.channels[0].size(); ++i) {
    worst = std::max(worst, std::fabs(one.channels[0][i] - many.channels[0][i]));
  }
  EXPECT_LE(worst, 1e-6f);
  EXPECT_EQ(many.inputRequests, static_cast<int>(blocks.size()) + 1);
}

TEST(RateConverterTest, SmallOutputBuffersReceiveEverythingInTurn) {
  auto converter = makeRateConverter(planar(48000, 1), planar(16000, 1));
  const Conversion run = convertAll(*converter, {sine(48000, 4800, 440)}, 100);
  EXPECT_EQ(run.channels[0].size(), 1600u);
  // 1600 frames fill 16 buffers of 100, and the end is reported by a 17th call, not along with the
  // last full buffer.
  ASSERT_EQ(run.statuses.size(), 17u);
  for (std::size_t i = 0; i + 1 < run.statuses.size(); ++i) {
    EXPECT_EQ(run.statuses[i], ConverterOutputStatus::haveData);
  }
}

// Channels are remapped, not mixed: stereo to mono keeps the left channel; mono feeds all.
TEST(RateConverterTest, RemapsChannels) {
  // Input and output rates are equal, so samples can be compared exactly. A ramp on the left and a
  // constant on the right expose mixing: averaging would give -0.375 at frame 0 instead of 0.
  auto stereo =
      makeBuffer(CommonFormat::pcmFormatFloat32, 16000, 2, true, 500,
                 [](std::uint32_t c, std::uint32_t i) { return c == 0 ? i / 1000.0 : -0.75; });
  auto toMono = makeRateConverter(stereo->format(), planar(16000, 1));
  const Conversion mono = convertAll(*toMono, {stereo}, 4096);
  ASSERT_EQ(mono.channels[0].size(), 500u);
  for (std::uint32_t i = 0; i < 500; ++i)
    EXPECT_EQ(mono.channels[0][i], static_cast<float>(i / 1000.0));

  auto monoIn = sine(16000, 300, 440);
  auto toStereo = makeRateConverter(monoIn->format(), planar(16000, 2));
  const Conversion both = convertAll(*toStereo, {monoIn}, 4096);
  EXPECT_EQ(both.channels[0], both.channels[1]);

  // With more than one input channel, an output channel without a counterpart is silent: the third
  // holds zeros, not a copy.
  auto threeOut = makeRateConverter(stereo->format(), planar(16000, 3));
  const Conversion three = convertAll(*threeOut, {stereo}, 4096);
  EXPECT_EQ(three.channels[1], std::vector<float>(500, -0.75f));
  EXPECT_EQ(three.channels[2], std::vector<float>(500, 0.0f));
}

TEST(RateConverterTest, ConvertsSampleFormatsBothWays) {
  auto ints = makeBuffer(CommonFormat::pcmFormatInt16, 16000, 1, true, 4,
                         [](std::uint32_t, std::uint32_t i) {
                           // The last value is 32767 / 32768, the largest that int16 can hold; 1.0
                           // would round to 32768 and not fit.
                           return std::vector<double>{-1, -0.5, 0.25, 0.999969482421875}[i];
                         });
  auto toFloat = makeRateConverter(ints->format(), planar(16000, 1));
  const Conversion floats = convertAll(*toFloat, {ints}, 16);
  EXPECT_EQ(floats.channels[0], (std::vector<float>{-1, -0.5f, 0.25f, 32767 / 32768.0f}));

  auto wide = makeBuffer(CommonFormat::pcmFormatInt32, 16000, 1, false, 2,
                         [](std::uint32_t, std::uint32_t i) { return i == 0 ? -1.0 : 0.5; });
  auto fromInt32 = makeRateConverter(wide->format(), planar(16000, 1));
  EXPECT_EQ(convertAll(*fromInt32, {wide}, 16).channels[0], (std::vector<float>{-1, 0.5f}));

  // Covers values beyond full scale, which must clamp to 32767 and -32768 instead of wrapping, and
  // NaN, which must become 0.
  auto loud = makeBuffer(CommonFormat::pcmFormatFloat32, 16000, 1, false, 5,
                         [](std::uint32_t, std::uint32_t i) {
                           return std::vector<double>{2.0, -2.0, 0.5, -0.5, std::nan("")}[i];
                         });
  const AudioFormat int16Stereo(CommonFormat::pcmFormatInt16, 16000, 2, true);
  auto toInt = makeRateConverter(loud->format(), int16Stereo);
  PcmBuffer out(int16Stereo, 8);
  std::optional<PlatformError> error;
  bool given = false;
  // Status and pointer are both chosen before the flag flips, so the first request gets the buffer
  // and later ones get the end.
  const ConverterInputBlock block = [&](std::uint32_t, ConverterInputStatus& status) {
    status = given ? ConverterInputStatus::endOfStream : ConverterInputStatus::haveData;
    const PcmBuffer* b = given ? nullptr : loud.get();
    given = true;
    return b;
  };
  // Only 5 of 8 frames are filled, yet a call that delivers frames reports haveData.
  ASSERT_EQ(toInt->convert(out, error, block), ConverterOutputStatus::haveData);
  ASSERT_EQ(out.frameLength(), 5u);
  // Interleaved stereo puts frame i at 2 * i and 2 * i + 1, and the mono input must appear in
  // both.
  const std::int16_t* d = out.int16ChannelData()[0];
  const std::int16_t expected[] = {32767, -32768, 16384, -16384, 0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(d[2 * i], expected[i]) << i;
    EXPECT_EQ(d[2 * i + 1], expected[i]) << i;
  }
}

// A band-limited filter smears one NaN over hundreds of output samples; such samples are read
// as 0, without touching the caller's buffer.
TEST(RateConverterTest, NonFiniteInputSamplesAreReadAsZero) {
  const auto signal = [](std::uint32_t c, std::uint32_t i) {
    return 0.25 * std::sin(0.01 * i + c);
  };
  const double bad[] = {std::nan(""), INFINITY, -INFINITY};
  const auto poisoned = [&](std::uint32_t c, std::uint32_t i) {
    // Bad samples sit at frames 7, 507, 1007 and so on. The kind rotates with block and channel:
    // frame 7 is NaN in channel 0 and +infinity in channel 1, so both channels meet all three
    // kinds.
    return i % 500 == 7 ? bad[(i / 500 + c) % 3] : signal(c, i);
  };
  const auto cleaned = [&](std::uint32_t c, std::uint32_t i) {
    return i % 500 == 7 ? 0.0 : signal(c, i);
  };
  for (const auto format : {CommonFormat::pcmFormatFloat32, CommonFormat::pcmFormatFloat64}) {
    // 16000 changes the rate and 48000 keeps it, so the replacement must hold with and without
    // resampling.
    for (const double outRate : {16000.0, 48000.0}) {
      SCOPED_TRACE(outRate);
      auto in = makeBuffer(format, 48000, 2, false, 4800, poisoned);
      auto reference = makeBuffer(format, 48000, 2, false, 4800, cleaned);
      auto converter = makeRateConverter(in->format(), planar(outRate, 2));
      auto clean = makeRateConverter(in->format(), planar(outRate, 2));
      const Conversion out = convertAll(*converter, {in}, 1024);
      // Exact equality is expected: once the bad samples are read as 0, both converters see
      // identical input.
      EXPECT_EQ(out.channels, convertAll(*clean, {reference}, 1024).channels);
      for (const auto& channel : out.channels) {
        for (float v : channel) ASSERT_TRUE(std::isfinite(v));
      }
    }
  }
  auto in = makeBuffer(CommonFormat::pcmFormatFloat32, 48000, 1, false, 100, poisoned);
  auto converter = makeRateConverter(in->format(), planar(16000, 1));
  (void)convertAll(*converter, {in}, 64);
  // With 100 frames only frame 7 is bad, and it is NaN; finding it there after the run shows that
  // the input was not modified.
  EXPECT_TRUE(std::isnan(in->floatChannelData()[0][7]));
}

TEST(RateConverterTest, WaitsWhenInputRunsDry) {
  auto converter = makeRateConverter(planar(16000, 1), planar(16000, 1));
  auto input = sine(16000, 10, 440);
  int calls = 0;
  const ConverterInputBlock block = [&](std::uint32_t, ConverterInputStatus& status) {
    ++calls;
    if (calls == 1) {
      status = ConverterInputStatus::haveData;
      return static_cast<const PcmBuffer*>(input.get());
    }
    // The second request finds nothing for now, which is not the end; only the third closes the
    // stream.
    status = calls == 2 ? ConverterInputStatus::noDataNow : ConverterInputStatus::endOfStream;
    return static_cast<const PcmBuffer*>(nullptr);
  };
  std::optional<PlatformError> error;
  PcmBuffer out(converter->outputFormat(), 64);
  // The 10 frames already gathered are delivered as haveData; running dry is reported only when a
  // call has no frames to give, as with the second converter below.
  EXPECT_EQ(converter->convert(out, error, block), ConverterOutputStatus::haveData);
  EXPECT_EQ(out.frameLength(), 10u);
  PcmBuffer empty(converter->outputFormat(), 64);
  EXPECT_EQ(converter->convert(empty, error, block), ConverterOutputStatus::endOfStream);
  EXPECT_EQ(calls, 3);

  auto dry = makeRateConverter(planar(16000, 1), planar(8000, 1));
  const ConverterInputBlock nothing = [](std::uint32_t, ConverterInputStatus& status) {
    status = ConverterInputStatus::noDataNow;
    return static_cast<const PcmBuffer*>(nullptr);
  };
  PcmBuffer dryOut(dry->outputFormat(), 64);
  EXPECT_EQ(dry->convert(dryOut, error, nothing), ConverterOutputStatus::inputRanDry);
  EXPECT_EQ(dryOut.frameLength(), 0u);
}

TEST(RateConverterTest, ReportsBuffersOfTheWrongFormatAsErrors) {
  auto converter = makeRateConverter(planar(48000, 2), planar(16000, 1));
  auto mono = sine(48000, 100, 440);
  const ConverterInputBlock block = [&](std::uint32_t, ConverterInputStatus& status) {
    status = ConverterInputStatus::haveData;
    return static_cast<const PcmBuffer*>(mono.get());
  };
  std::optional<PlatformError> error;
  PcmBuffer out(converter->outputFormat(), 64);
  ASSERT_EQ(converter->convert(out, error, block), ConverterOutputStatus::error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), statusParameterError);
  // The message must describe the buffer that was given, mono here, and not the two-channel format
  // the converter expects.
  EXPECT_NE(error->localizedDescription().find("1 ch, 48000.0 Hz, Float32, deinterleaved"),
            std::string::npos);

  PcmBuffer wrongOut(planar(16000, 2), 64);
  // Cleared before each call, so the check below proves that this call set the error and not an
  // earlier one.
  error.reset();
  EXPECT_EQ(converter->convert(wrongOut, error, block), ConverterOutputStatus::error);
  EXPECT_TRUE(error);

  // Claims to have data but returns no buffer, a contradiction that must come back as an error,
  // not as a dry or ended stream.
  const ConverterInputBlock liar = [](std::uint32_t, ConverterInputStatus& status) {
    status = ConverterInputStatus::haveData;
    return static_cast<const PcmBuffer*>(nullptr);
  };
  error.reset();
  EXPECT_EQ(converter->convert(out, error, liar), ConverterOutputStatus::error);
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace tessaphon::audio
