/*
 * Checks that AudioConverter turns PCM buffers, media sample buffers and audio files into float
 * samples, by default at 16 kHz mono. Buffers and files follow one of three paths: a plain copy
 * when the format is already the target, a rate converter for one or two channels, and the
 * converter's own mixing and interpolation for three or more. The factory passed to the
 * constructor is the way in for the doubles: one records each call into a shared Journal, others
 * fail on purpose. File tests make their input with command-line tools in a temporary directory,
 * while reader tests feed frames from memory. Block-wise file conversion is held to the exact
 * output of resampleBuffer on the same frames.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/AudioFile.h"
#include "platform/base/TextFormat.h"
#include "platform/log/RecordingBackend.h"
#include "speech/Shared/AudioConverter.h"
#include "tests/platform/audio/AudioTestSupport.h"
#include "tests/support/TestSupport.h"

namespace tessaphon {
namespace {

using audio::AudioFormat;
using audio::CommonFormat;
using audio::ConverterInputStatus;
using audio::ConverterOutputStatus;
using audio::MediaSampleBuffer;
using audio::PcmBuffer;
using testing::makeBuffer;
using testing::sineAt;

constexpr CommonFormat kFloat = CommonFormat::pcmFormatFloat32;

// What the converter asked of its sample-rate converters.
struct Journal {
  int created = 0;
  // One entry for each convert call, written before the call runs, so the first entry belongs to
  // the main pass and later ones to the drain.
  std::vector<std::uint32_t> outputCapacities;
  // One entry for each time the inner converter asks for input, whether or not it got a buffer.
  std::vector<ConverterInputStatus> inputAnswers;
  // Non-null buffers only, so this list can be shorter than inputAnswers. The pointers own nothing
  // and serve for counting and comparing addresses.
  std::vector<const PcmBuffer*> handedOver;
};

// Passes everything to the standard converter and writes down each call.
class RecordingRateConverter final : public audio::RateConverter {
 public:
  // Takes sole ownership of the wrapped converter but shares the journal, so the record can still
  // be read after AudioConverter has dropped the rate converter.
  RecordingRateConverter(std::unique_ptr<audio::RateConverter> inner,
                         std::shared_ptr<Journal> journal)
      : inner_(std::move(inner)), journal_(std::move(journal)) {}
  const AudioFormat& inputFormat() const override { return inner_->inputFormat(); }
  const AudioFormat& outputFormat() const override { return inner_->outputFormat(); }
  ConverterOutputStatus convert(PcmBuffer& output, std::optional<PlatformError>& error,
                                const audio::ConverterInputBlock& input) override {
    journal_->outputCapacities.push_back(output.frameCapacity());
    // The caller's input block is wrapped, not replaced: the inner converter gets the very same
    // buffer and status. The lambda captures by reference, so it may be used only while this call
    // runs.
    return inner_->convert(output, error, [&](std::uint32_t wanted, ConverterInputStatus& status) {
      const PcmBuffer* buffer = input(wanted, status);
      // The status is an out-parameter, so it holds the answer only after input has returned.
      // Recording it earlier would store whatever the inner converter had put there.
      journal_->inputAnswers.push_back(status);
      if (buffer) journal_->handedOver.push_back(buffer);
      return buffer;
    });
  }

 private:
  std::unique_ptr<audio::RateConverter> inner_;
  std::shared_ptr<Journal> journal_;
};

// Builds a factory that holds its own reference to the journal. Converters made by one factory
// write to the same journal, so the numbers add up across conversions until a test resets them.
audio::RateConverterFactory recordingFactory(const std::shared_ptr<Journal>& journal) {
  return [journal](const AudioFormat& in, const AudioFormat& out) {
    ++journal->created;
    return std::make_unique<RecordingRateConverter>(audio::makeRateConverter(in, out), journal);
  };
}

// Answers every conversion with an error (with or without an error object).
class FailingRateConverter final : public audio::RateConverter {
 public:
  // The flag picks between the two ways to fail: an error status with an error object, or the bare
  // status.
  FailingRateConverter(const AudioFormat& in, const AudioFormat& out, bool withError)
      : in_(in), out_(out), withError_(withError) {}
  const AudioFormat& inputFormat() const override { return in_; }
  const AudioFormat& outputFormat() const override { return out_; }
  ConverterOutputStatus convert(PcmBuffer&, std::optional<PlatformError>& error,
                                const audio::ConverterInputBlock&) override {
    // Without the flag, error stays as the caller passed it. Neither the output buffer nor the
    // input block is touched, so no input is consumed before the failure.
    if (withError_) error = PlatformError("TestDomain", 7, "the converter broke");
    return ConverterOutputStatus::error;
  }

 private:
  AudioFormat in_, out_;
  bool withError_;
};

// The callback takes the channel first and the frame second. Swapping them still compiles, as both
// are 32-bit unsigned integers.
std::shared_ptr<PcmBuffer> channelsOf(
    double rate, std::uint32_t channels, bool interleaved, std::uint32_t frames,
    const std::function<double(std::uint32_t, std::uint32_t)>& v) {
  return makeBuffer(kFloat, rate, channels, interleaved, frames, v);
}

// Runs f and returns the case of the AudioConverterError it throws. An exception of another type
// is not caught here and ends the test as a failure.
template <typename F>
AudioConverterError::Case caseOf(F&& f) {
  try {
    f();
  } catch (const AudioConverterError& e) {
    return e.errorCase();
  }
  // The value returned below only satisfies the signature. The failure recorded here makes the
  // test fail even where conversionFailed is the expected case.
  ADD_FAILURE() << "no AudioConverterError";
  return AudioConverterError::Case::conversionFailed;
}

TEST(AudioConverterErrorTest, DescriptionsAreTheFixedTexts) {
  // The underlying error adds its own message after the prefix, and a missing one is replaced by
  // "Unknown error". The what() pointer belongs to a temporary, which lives until the comparison
  // is done.
  EXPECT_STREQ(AudioConverterError::conversionFailed(PlatformError("D", 1, "disk on fire")).what(),
               "Audio conversion failed: disk on fire");
  EXPECT_STREQ(AudioConverterError::conversionFailed(std::nullopt).what(),
               "Audio conversion failed: Unknown error");
  EXPECT_STREQ(AudioConverterError::sampleBufferCopyFailed(-12731).what(),
               "Failed to copy samples from CMSampleBuffer (status: -12731)");
  EXPECT_STREQ(AudioConverterError::failedToCreateConverter().what(),
               "Failed to create audio converter");
  EXPECT_STREQ(AudioConverterError::failedToCreateBuffer().what(),
               "Failed to create conversion buffer");
  EXPECT_STREQ(AudioConverterError::sampleBufferFormatMissing().what(),
               "Sample buffer is missing a valid audio format description.");
  EXPECT_STREQ(AudioConverterError::failedToCreateSourceFormat().what(),
               "Failed to create a source audio format description for CMSampleBuffer.");
}

TEST(AudioConverterTest, DefaultTargetIs16kMonoPlanarFloat) {
  const AudioConverter converter;
  EXPECT_EQ(converter.targetFormat(), AudioFormat(kFloat, 16000, 1, false));
  EXPECT_FALSE(converter.debug());
  // A custom target replaces the default as a whole; only the rate differs here.
  const AudioConverter custom(AudioFormat(kFloat, 48000, 1, false));
  EXPECT_EQ(custom.targetFormat().sampleRate(), 48000);
}

TEST(AudioConverterTest, BufferInTargetFormatIsCopiedWithoutAConverter) {
  auto journal = std::make_shared<Journal>();
  const AudioConverter converter(std::nullopt, false, recordingFactory(journal));
  // Rate, channel count, layout and sample type all equal the default target, which is the
  // condition for the copy path.
  auto buffer = channelsOf(16000, 1, false, 1000,
                           [](std::uint32_t, std::uint32_t i) { return std::sin(i * 0.1); });
  const std::vector<float> out = converter.resampleBuffer(*buffer);
  ASSERT_EQ(out.size(), 1000u);
  EXPECT_EQ(
      out, std::vector<float>(buffer->floatChannelData()[0], buffer->floatChannelData()[0] + 1000));
  // The same buffer with its length set to zero: the result follows the frame length and not the
  // samples still in memory. The journal check below covers both calls.
  buffer->setFrameLength(0);
  EXPECT_TRUE(converter.resampleBuffer(*buffer).empty());
  EXPECT_EQ(journal->created, 0);
}

// The first output buffer is sized for the whole result, the input is handed over once, and the
// drain takes 4096-frame buffers until the converter reports the end.
TEST(AudioConverterTest, StereoGoesThroughTheRateConverterAndKeepsTheLeftChannel) {
  auto journal = std::make_shared<Journal>();
  const AudioConverter converter(std::nullopt, false, recordingFactory(journal));
  // The channels carry different tones. If any of the 3000 Hz right channel were mixed in, the
  // error measured against a pure 440 Hz sine would far exceed the bound at the end.
  auto stereo = channelsOf(48000, 2, false, 4800, [](std::uint32_t c, std::uint32_t i) {
    return c == 0 ? sineAt(440, i / 48000.0) : sineAt(3000, i / 48000.0, 0.9);
  });
  const std::vector<float> out = converter.resampleBuffer(*stereo);

  EXPECT_EQ(journal->created, 1);
  // One call for the main pass and at least one for the drain. It has to be an ASSERT because the
  // next check indexes the vector.
  ASSERT_GE(journal->outputCapacities.size(), 2u);
  // 4800 frames at 48 kHz last 0.1 s, which is 4800 * 16000 / 48000 = 1600 samples at the target
  // rate.
  EXPECT_EQ(journal->outputCapacities[0], 1600u);
  for (std::size_t i = 1; i < journal->outputCapacities.size(); ++i) {
    EXPECT_EQ(journal->outputCapacities[i], 4096u);
  }
  ASSERT_EQ(journal->handedOver.size(), 1u);
  // The address is compared, not the content: the caller's buffer goes in directly, without a copy
  // in between.
  EXPECT_EQ(journal->handedOver[0], stereo.get());
  EXPECT_EQ(journal->inputAnswers.front(), ConverterInputStatus::haveData);
  // After the single haveData, each further request must be answered with endOfStream. That answer
  // lets the converter flush what its filter still holds instead of waiting for more input.
  for (std::size_t i = 1; i < journal->inputAnswers.size(); ++i) {
    EXPECT_EQ(journal->inputAnswers[i], ConverterInputStatus::endOfStream);
  }
  // One sample of tolerance leaves room for how the rate converter rounds at the end of the
  // stream.
  EXPECT_NEAR(static_cast<double>(out.size()), 1600, 1);
  EXPECT_LE(testing::maxSineError(out, 16000, 440, 0.1, 0.02), 1e-5);
}

TEST(AudioConverterTest, ResamplingFollowsTheAnalyticSine) {
  const AudioConverter converter;
  struct Case {
    double rate;
    std::uint32_t channels;
    CommonFormat format;
  };
  const Case cases[] = {{44100, 2, kFloat},
                        {22050, 1, kFloat},
                        {8000, 1, CommonFormat::pcmFormatInt16},
                        {48000, 2, CommonFormat::pcmFormatInt32},
                        {96000, 1, CommonFormat::pcmFormatFloat64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    // As many frames as the rate has hertz gives one second of audio, so every case must yield
    // about 16000 samples. The buffers are interleaved, unlike the planar target.
    auto buffer = makeBuffer(c.format, c.rate, c.channels, true, static_cast<std::uint32_t>(c.rate),
                             [&](std::uint32_t ch, std::uint32_t i) {
                               // The second channel is silent. Averaging it in would halve the
                               // sine and miss the bound, so this also pins that stereo keeps
                               // channel 0.
                               return ch == 0 ? sineAt(1000, i / c.rate) : 0.0;
                             });
    const std::vector<float> out = converter.resampleBuffer(*buffer);
    EXPECT_NEAR(static_cast<double>(out.size()), 16000, 1);
    // 16-bit input carries its own quantisation noise of up to 2^-16.
    const double bound = c.format == CommonFormat::pcmFormatInt16 ? 1e-4 : 1e-5;
    EXPECT_LE(testing::maxSineError(out, 16000, 1000, 1.0, 0.02), bound);
  }
}

TEST(AudioConverterTest, ThreeOrMoreChannelsAreAveragedAndInterpolated) {
  const AudioConverter converter;
  // Every frame holds 0, 1, 2, 3, 4, 5 on the six channels.
  for (bool interleaved : {false, true}) {
    SCOPED_TRACE(interleaved);
    auto flat =
        channelsOf(48000, 6, interleaved, 10, [](std::uint32_t c, std::uint32_t) { return c; });
    // The mean of 0 to 5 is 2.5. Ten frames at a step of 48000 / 16000 = 3 make 3.33 samples,
    // truncated to 3.
    EXPECT_EQ(converter.resampleBuffer(*flat), std::vector<float>(3, 2.5f));
    // With a ramp the picked positions show: frames 0, 3 and 6.
    auto ramp = channelsOf(48000, 6, interleaved, 10,
                           [](std::uint32_t c, std::uint32_t i) { return c + 6.0 * i; });
    // Frame i mixes to 2.5 + 6i, so frames 0, 3 and 6 give 2.5, 20.5 and 38.5. A misread
    // interleaved layout would change these values.
    EXPECT_EQ(converter.resampleBuffer(*ramp), (std::vector<float>{2.5f, 20.5f, 38.5f}));
  }
  // Between frames: 44.1 kHz to 16 kHz interpolates, and the last frame is taken as it is.
  auto ramp = channelsOf(44100, 3, false, 8,
                         [](std::uint32_t c, std::uint32_t i) { return (c + 1.0) * i; });
  // The channels hold i, 2i and 3i, so frame i mixes to 2i. The step between output samples is
  // 44100 / 16000 = 2.75625 frames.
  const std::vector<float> out = converter.resampleBuffer(*ramp);
  ASSERT_EQ(out.size(), 2u);  // 8 / 2.75625, truncated
  EXPECT_FLOAT_EQ(out[0], 0);
  // Position 2.75625 lies between frame 2 (value 4) and frame 3 (value 6): 4 + 0.75625 * 2 =
  // 5.5125, which equals 2 * 2.75625.
  EXPECT_FLOAT_EQ(out[1], 2 * 2.75625f);
  // Upsampled, the samples at the last frame take it as it is: positions 0, 0.5, 1 and 1.5.
  auto two = channelsOf(8000, 4, false, 2, [](std::uint32_t c, std::uint32_t i) {
    return c + 4.0 * i;  // mixes to 1.5 and 5.5
  });
  // Two frames at half the target rate give four samples. Position 0.5 is the midpoint of 1.5 and
  // 5.5, which is 3.5. Position 1.5 has no following frame to interpolate towards, so it repeats
  // 5.5.
  EXPECT_EQ(converter.resampleBuffer(*two), (std::vector<float>{1.5f, 3.5f, 5.5f, 5.5f}));
}

TEST(AudioConverterTest, ThreeChannelsAtTheTargetRateAreOnlyMixed) {
  const AudioConverter converter;
  // Channels 0 and 1 cancel out in each frame, which leaves 0.3 / 3 = 0.1 throughout. A wrong
  // frame or a skipped channel would leave a trace of i in the result.
  auto buffer = channelsOf(16000, 3, true, 5, [](std::uint32_t c, std::uint32_t i) {
    return c == 0 ? i : (c == 1 ? -1.0 * i : 0.3);
  });
  const std::vector<float> out = converter.resampleBuffer(*buffer);
  ASSERT_EQ(out.size(), 5u);
  // EXPECT_FLOAT_EQ allows a few units in the last place, so the order in which the mean is summed
  // and scaled does not matter.
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(out[i], (1.0f / 3) * 0.3f) << i;
}

TEST(AudioConverterTest, EmptyBuffersOfAnyFormatGiveNoSamples) {
  auto journal = std::make_shared<Journal>();
  const AudioConverter converter(std::nullopt, false, recordingFactory(journal));
  // The last format, 16-bit with four channels, is one that resampleBuffer refuses once it holds
  // frames, as the next test shows. Here it must give an empty result, so emptiness has to be
  // settled before the format is judged.
  const AudioFormat formats[] = {AudioFormat(kFloat, 48000, 2, false),
                                 AudioFormat(CommonFormat::pcmFormatInt16, 16000, 1, true),
                                 AudioFormat(kFloat, 48000, 6, false),
                                 AudioFormat(CommonFormat::pcmFormatInt16, 48000, 4, true)};
  for (const AudioFormat& format : formats) {
    SCOPED_TRACE(format.description());
    PcmBuffer empty(format, 0);
    EXPECT_TRUE(converter.resampleBuffer(empty).empty());
    // Room for 512 frames but none filled in: the frame length decides, not the capacity.
    PcmBuffer unused(format, 512);
    EXPECT_TRUE(converter.resampleBuffer(unused).empty());
  }
}

TEST(AudioConverterTest, UnsupportedBuffersAndConverterFailuresAreTypedErrors) {
  const AudioConverter converter;
  // Mixing three or more channels needs float samples, so four channels of 16-bit integers are
  // refused. With one or two channels the same sample type is accepted, because the rate converter
  // reads it.
  auto ints = makeBuffer(CommonFormat::pcmFormatInt16, 48000, 4, true, 16,
                         [](std::uint32_t, std::uint32_t) { return 0.1; });
  EXPECT_EQ(caseOf([&] { converter.resampleBuffer(*ints); }),
            AudioConverterError::Case::failedToCreateBuffer);

  auto stereo = channelsOf(48000, 2, false, 480, [](std::uint32_t, std::uint32_t) { return 0; });
  // A factory may answer with null when it cannot build a converter. AudioConverter has to test
  // for that before its first convert call and report it as a typed error.
  const AudioConverter noConverter(std::nullopt, false,
                                   [](const AudioFormat&, const AudioFormat&) { return nullptr; });
  EXPECT_EQ(caseOf([&] { noConverter.resampleBuffer(*stereo); }),
            AudioConverterError::Case::failedToCreateConverter);

  // Both ways to fail must give the same case; only the text and the underlying error differ.
  for (bool withError : {true, false}) {
    const AudioConverter broken(std::nullopt, false,
                                [withError](const AudioFormat& in, const AudioFormat& out) {
                                  return std::make_unique<FailingRateConverter>(in, out, withError);
                                });
    try {
      broken.resampleBuffer(*stereo);
      // FAIL records the failure and returns from the test. It throws nothing by default, so the
      // catch below does not take it for a converter error.
      FAIL() << "no error";
    } catch (const AudioConverterError& e) {
      EXPECT_EQ(e.errorCase(), AudioConverterError::Case::conversionFailed);
      EXPECT_STREQ(e.what(), withError ? "Audio conversion failed: the converter broke"
                                       : "Audio conversion failed: Unknown error");
      // The error object must be kept when there is one and stay absent otherwise, so that callers
      // can tell a reported cause from the "Unknown error" text.
      EXPECT_EQ(e.underlyingError().has_value(), withError);
    }
  }
}

// A header may claim any rate; a 1 Hz "recording" would become thousands of times its size.
// Rates outside 1 kHz to 1 MHz, and results that cannot be held, are typed errors on every path.
TEST(AudioConverterTest, AbsurdRatesAndSizesAreTypedErrors) {
  const AudioConverter converter;
  const auto tone = [](std::uint32_t, std::uint32_t i) { return 0.1 * std::sin(0.05 * i); };
  // One and two channels take the rate converter, six the mixing path. The loop makes sure that
  // both paths check the rate.
  for (const std::uint32_t channels : {1u, 2u, 6u}) {
    SCOPED_TRACE(channels);
    // 999 and 1000000.5 lie just outside the accepted range, the other two far outside it.
    for (const double rate : {1.0, 999.0, 1000000.5, 5e7}) {
      auto buffer = channelsOf(rate, channels, false, 100, tone);
      EXPECT_EQ(caseOf([&] { converter.resampleBuffer(*buffer); }),
                AudioConverterError::Case::failedToCreateConverter)
          << rate;
      // The same frames as a media sample buffer: this entry point must apply the same limits as
      // resampleBuffer.
      const auto sample = MediaSampleBuffer::fromPcmBuffer(*buffer);
      EXPECT_EQ(caseOf([&] { converter.resampleSampleBuffer(sample); }),
                AudioConverterError::Case::failedToCreateConverter)
          << rate;
    }
    // Both limits are themselves accepted. 1000 frames become 1000 * 16000 / 1000 = 16000 samples
    // at the lower one and 16 at the upper one.
    for (const double rate : {1000.0, 1000000.0}) {
      auto buffer = channelsOf(rate, channels, false, 1000, tone);
      EXPECT_NEAR(static_cast<double>(converter.resampleBuffer(*buffer).size()),
                  1000 * 16000 / rate, 1)
          << rate;
    }
    // More than 2^32 output samples from 1.1 million input frames.
    const AudioConverter toHighRate(AudioFormat(kFloat, 4e6, 1, false));
    // 1100000 frames from 1 kHz to 4 MHz make 1100000 * 4000 = 4.4 billion samples, above the
    // 4294967296 that 32 bits can count. The source rate is within its limits, so it is the size
    // that gets refused.
    auto many = channelsOf(1000, channels, false, 1100000, tone);
    EXPECT_EQ(caseOf([&] { toHighRate.resampleBuffer(*many); }),
              AudioConverterError::Case::failedToCreateBuffer);
  }
}

TEST(AudioConverterTest, NonFiniteSamplesBecomeZeroBeforeResampling) {
  const AudioConverter converter;
  const double bad[] = {std::nan(""), INFINITY, -INFINITY};
  const auto signal = [](std::uint32_t c, std::uint32_t i) { return 0.2 * std::sin(0.02 * i + c); };
  for (const std::uint32_t channels : {1u, 2u, 6u}) {
    for (const bool interleaved : {false, true}) {
      SCOPED_TRACE(std::to_string(channels) + (interleaved ? " interleaved" : " planar"));
      auto poisoned = channelsOf(48000, channels, interleaved, 4800,
                                 [&](std::uint32_t c, std::uint32_t i) {
                                   // Twelve of the 4800 frames are bad: 3, 403, 803 and so on. The
                                   // kind of value rotates with frame and channel: at frame 403,
                                   // channel 1 gets bad[(1 + 1) % 3], negative infinity. Each kind
                                   // thus occurs on each channel.
                                   return i % 400 == 3 ? bad[(i / 400 + c) % 3] : signal(c, i);
                                 });
      auto cleaned = channelsOf(48000, channels, interleaved, 4800,
                                [&](std::uint32_t c, std::uint32_t i) {
                                  // The same frames hold zero on every channel, which is what the
                                  // converter is expected to put in place of the bad values.
                                  return i % 400 == 3 ? 0.0 : signal(c, i);
                                });
      const std::vector<float> out = converter.resampleBuffer(*poisoned);
      ASSERT_FALSE(out.empty());
      // Stops at the first bad value, since a single NaN reaching a filter would spread over many
      // output samples and flood the log.
      for (float v : out) ASSERT_TRUE(std::isfinite(v));
      // Exact equality holds only if the values are replaced before mixing and filtering. Cleaning
      // the output instead would also lose the neighbouring samples that a bad value had reached.
      EXPECT_EQ(out, converter.resampleBuffer(*cleaned));
    }
  }
}

TEST(AudioConverterTest, SampleBuffersAlwaysGoThroughTheConverter) {
  auto journal = std::make_shared<Journal>();
  const AudioConverter converter(std::nullopt, false, recordingFactory(journal));
  // This is the target format, which resampleBuffer would copy without a converter. As a sample
  // buffer it must still create one.
  auto mono =
      channelsOf(16000, 1, false, 300, [](std::uint32_t, std::uint32_t i) { return i / 300.0; });
  const std::vector<float> out =
      converter.resampleSampleBuffer(MediaSampleBuffer::fromPcmBuffer(*mono));
  EXPECT_EQ(journal->created, 1);
  // With equal rates and formats the rate converter has to hand the samples through bit for bit,
  // with none lost at either end.
  EXPECT_EQ(out,
            std::vector<float>(mono->floatChannelData()[0], mono->floatChannelData()[0] + 300));

  // The right channel is a constant 0.7, so mixing it in would shift the sine far out of bounds.
  // The looser bound at the end allows for 16-bit input.
  auto stereo = makeBuffer(
      CommonFormat::pcmFormatInt16, 48000, 2, true, 4800,
      [](std::uint32_t c, std::uint32_t i) { return c == 0 ? sineAt(440, i / 48000.0) : 0.7; });
  const std::vector<float> converted =
      converter.resampleSampleBuffer(MediaSampleBuffer::fromPcmBuffer(*stereo));
  EXPECT_NEAR(static_cast<double>(converted.size()), 1600, 1);
  EXPECT_LE(testing::maxSineError(converted, 16000, 440, 0.1, 0.02), 1e-4);
}

TEST(AudioConverterTest, ExtractsSampleBuffersIntoTheirOwnFormat) {
  const AudioConverter converter;
  // The values are small multiples of 1/32768 and differ per channel and frame, so a swapped
  // channel or shifted frame changes the bytes compared below.
  auto source = makeBuffer(CommonFormat::pcmFormatInt16, 44100, 2, true, 7,
                           [](std::uint32_t c, std::uint32_t i) { return (c + 10.0 * i) / 32768; });
  auto pcm = converter.extractAVAudioPCMBuffer(MediaSampleBuffer::fromPcmBuffer(*source));
  ASSERT_NE(pcm, nullptr);
  EXPECT_EQ(pcm->format(), source->format());
  EXPECT_EQ(pcm->frameLength(), 7u);
  // The layout is interleaved, so the pointer for channel 0 spans both channels: 7 frames * 2
  // channels * 2 bytes = 28 bytes.
  EXPECT_EQ(0, std::memcmp(pcm->int16ChannelData()[0], source->int16ChannelData()[0], 7 * 4));

  // A sample count of zero with no data is valid input: extraction gives a buffer of length zero,
  // and resampling gives an empty result.
  const MediaSampleBuffer none(source->format().streamDescription(), 0, {});
  EXPECT_EQ(converter.extractAVAudioPCMBuffer(none)->frameLength(), 0u);
  EXPECT_TRUE(converter.resampleSampleBuffer(none).empty());
}

TEST(AudioConverterTest, UnusableSampleBuffersAreTypedErrors) {
  const AudioConverter converter;
  const AudioFormat format(kFloat, 16000, 1, false);
  // The missing format is reported although the four announced samples have no data either, so the
  // format is looked at before the data.
  EXPECT_EQ(caseOf([&] { converter.resampleSampleBuffer(MediaSampleBuffer(std::nullopt, 4, {})); }),
            AudioConverterError::Case::sampleBufferFormatMissing);

  // Starts from a valid description and changes only the sample kind and width, so the 24-bit
  // integer type is what has no matching source format.
  audio::StreamDescription packed24 = format.streamDescription();
  packed24.sampleKind = audio::StreamDescription::SampleKind::signedInteger;
  packed24.bitsPerChannel = 24;
  EXPECT_EQ(caseOf([&] {
              // 12 bytes are 4 samples of 3 bytes, so the data is long enough for 24-bit audio and
              // the format remains the reason for the refusal.
              converter.resampleSampleBuffer(
                  MediaSampleBuffer(packed24, 4, std::vector<std::uint8_t>(12)));
            }),
            AudioConverterError::Case::failedToCreateSourceFormat);

  try {
    // Four mono float samples need 16 bytes; one is missing. The copy must fail as a whole instead
    // of delivering the three complete samples.
    converter.resampleSampleBuffer(
        MediaSampleBuffer(format.streamDescription(), 4, std::vector<std::uint8_t>(15)));
    FAIL() << "short data was copied";
  } catch (const AudioConverterError& e) {
    EXPECT_EQ(e.errorCase(), AudioConverterError::Case::sampleBufferCopyFailed);
    EXPECT_EQ(e.status(), MediaSampleBuffer::statusDataTooShort);
    EXPECT_EQ(std::string(e.what()), "Failed to copy samples from CMSampleBuffer (status: " +
                                         text::integer(MediaSampleBuffer::statusDataTooShort) +
                                         ")");
  }
  EXPECT_EQ(caseOf([&] {
              // A negative count cannot size a buffer. It has to be caught before a conversion to
              // an unsigned type would turn it into a huge capacity.
              converter.resampleSampleBuffer(MediaSampleBuffer(format.streamDescription(), -1, {}));
            }),
            AudioConverterError::Case::failedToCreateBuffer);
}

TEST(AudioConverterTest, DebugLinesDescribeEachConversion) {
  auto backend = std::make_shared<logging::RecordingBackend>();
  // Log lines go to the recording backend while this object is in scope, so it must be created
  // before the first conversion that is to be observed.
  logging::ScopedLogBackend scope(backend);
  auto stereo = channelsOf(48000, 2, false, 4800, [](std::uint32_t, std::uint32_t) { return 0; });
  auto six = channelsOf(48000, 6, false, 10, [](std::uint32_t, std::uint32_t) { return 0; });
  auto three = channelsOf(16000, 3, false, 10, [](std::uint32_t, std::uint32_t) { return 0; });

  // Debug output is off by default, so both resampling paths must stay silent.
  const AudioConverter quiet;
  quiet.resampleBuffer(*stereo);
  quiet.resampleBuffer(*six);
  EXPECT_TRUE(backend->entries().empty());

  const AudioConverter verbose(std::nullopt, true);
  // The count is taken from the real result because the log line reports actual samples, which may
  // differ by one from the computed 1600.
  const std::size_t produced = verbose.resampleBuffer(*stereo).size();
  verbose.resampleBuffer(*six);
  verbose.resampleBuffer(*three);  // mixed only: no resampling line
  const auto entries = backend->entries();
  // Three conversions, two lines. It has to be an ASSERT since both entries are indexed below.
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.category, "AudioConverter");
    EXPECT_EQ(entry.type, logging::LogType::debug);
  }
  // The ratio in the message is output samples over input samples, about 1600 / 4800 = 0.333, and
  // not the step of 3 input frames.
  EXPECT_EQ(entries[0].message, "Audio conversion: 4800 samples \u2192 " +
                                    std::to_string(produced) +
                                    " samples, ratio: " + text::platformDouble(produced / 4800.0));
  EXPECT_EQ(entries[1].message,
            "Manual resampling: 6 channels \u2192 mono, 48000.0Hz \u2192 16000.0Hz");
}

class AudioConverterFileTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running. A machine without the tools thus
  // shows failed tests, not skipped ones.
  void SetUp() override {
    ASSERT_TRUE(testing::commandExists("sox")) << "sox is needed";
    ASSERT_TRUE(testing::commandExists("espeak-ng")) << "espeak-ng is needed";
  }
  // Creates a file in the test's directory. sox wants format options before the output name and
  // effects after it, so arguments is cut at " synth": "-r 8000 -c 1 synth 1 sine 440" becomes
  // "sox -n -r 8000 -c 1 'path' synth 1 sine 440". The argument must contain " synth", or substr
  // throws std::out_of_range.
  std::filesystem::path sox(const std::string& name, const std::string& arguments) {
    const auto path = dir_ / name;
    const std::string command = "sox -n " + arguments.substr(0, arguments.find(" synth")) + " " +
                                testing::shellQuote(path.string()) +
                                arguments.substr(arguments.find(" synth"));
    // ASSERT macros need a function that returns void, so a failed command is recorded here and
    // the caller carries on with the path.
    EXPECT_EQ(testing::runCommand(command), 0) << command;
    return path;
  }
  // Googletest builds a new fixture for each test, so every test gets its own directory and file
  // names may repeat between tests.
  testing::TempDir dir_;
};

TEST_F(AudioConverterFileTest, ConvertsFilesOfAnyRateAndChannelCount) {
  const AudioConverter converter;
  struct Case {
    std::string name;
    std::string arguments;
    std::size_t expected;  // samples at 16 kHz
    bool sine;             // channel 0 is a 440 Hz sine at half scale
  };
  const Case cases[] = {
      {"stereo44k.wav", "-r 44100 -c 2 -b 16 synth 1 sine 440 sine 2000 vol 0.5", 16000, true},
      {"mono8k.flac", "-r 8000 -c 1 -b 16 synth 1 sine 440 vol 0.5", 16000, true},
      {"stereo48k.aiff", "-r 48000 -c 2 -b 24 synth 1 sine 440 sine 900 vol 0.5", 16000, true},
      {"mono16k.wav", "-r 16000 -c 1 -b 16 synth 1 sine 440 vol 0.5", 16000, true},
      // Six channels take the converter's own path: 48000 / 3 samples.
      {"six48k.wav", "-r 48000 -c 6 -b 16 synth 1 sine 440 vol 0.5", 16000, false},
      {"four22k.wav", "-r 22050 -c 4 -b 16 synth 0.5 sine 440 vol 0.5", 8000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = sox(c.name, c.arguments);
    const std::vector<float> out = converter.resampleAudioFile(path);
    EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(c.expected), 1);
    double energy = 0;
    // The level is checked for the mixed files too: averaging channels that hold the same tone
    // must keep it, while a plain sum of six would come out six times as loud.
    for (float s : out) energy += s * s;
    // A half-scale sine has an RMS of 0.354.
    EXPECT_NEAR(std::sqrt(energy / out.size()), 0.354, 0.01);
    if (c.sine) {
      // The tone that sox writes, read back at the file's rate and converted by sox itself,
      // is the reference: the resampled left channel has to match it closely.
      const auto reference = dir_ / ("ref-" + c.name + ".f32");
      // "remix 1" picks the left channel before the rate change, in line with what AudioConverter
      // keeps of a stereo file.
      ASSERT_EQ(
          testing::runCommand("sox " + testing::shellQuote(path.string()) +
                              " -t raw -e floating-point -b 32 -L -c 1 " +
                              testing::shellQuote(reference.string()) + " remix 1 rate -v 16000"),
          0);
      const auto bytes = testing::readFileBytes(reference);
      // Raw 32-bit floats without a header, so four bytes make one sample. They are copied without
      // swapping, which relies on a little-endian host to match the -L above.
      std::vector<float> expected(bytes.size() / 4);
      std::memcpy(expected.data(), bytes.data(), bytes.size());
      // The two converters may differ by a sample at the end, so only the common part is compared.
      const std::size_t n = std::min(expected.size(), out.size());
      float worst = 0;
      // Leaves out 320 samples, or 20 ms, at each end, where the filters run into the start and
      // stop of the tone. Writing i + 320 < n instead of i < n - 320 keeps the unsigned value from
      // wrapping when n is small.
      for (std::size_t i = 320; i + 320 < n; ++i) {
        worst = std::max(worst, std::fabs(out[i] - expected[i]));
      }
      EXPECT_LE(worst, 1e-5f);
    }
  }
}

TEST_F(AudioConverterFileTest, ConvertsSynthesisedSpeech) {
  const AudioConverter converter;
  const auto path = dir_ / "speech.wav";
  ASSERT_EQ(testing::runCommand("espeak-ng -w " + testing::shellQuote(path.string()) +
                                " 'the quick brown fox jumps over the lazy dog' 2>/dev/null"),
            0);
  audio::AudioFile file(path);
  // The length of the speech is not fixed in advance, so the expected count comes from the file's
  // own length and rate.
  const double expected =
      std::round(file.length() * 16000.0 / file.processingFormat().sampleRate());
  const std::vector<float> out = converter.resampleAudioFile(path.string());
  EXPECT_NEAR(static_cast<double>(out.size()), expected, 1);
  double energy = 0;
  for (float s : out) energy += s * s;
  // Guards against output of the right length that is silent.
  EXPECT_GT(std::sqrt(energy / out.size()), 0.01);
  // The path arrives here as a C string, above as a std::string and in other tests as a
  // std::filesystem::path. All of them must lead to the same conversion.
  EXPECT_EQ(converter.resampleAudioFile(path.c_str()), out);
}

// A voice memo in M4A and a podcast in MP3 convert like the WAV they were made from: as many
// samples, within one codec frame, and the same sound.
TEST_F(AudioConverterFileTest, ConvertsCompressedFilesLikeTheirSource) {
  // Checked here and not in SetUp, as no other test of the fixture runs ffmpeg.
  ASSERT_TRUE(testing::commandExists("ffmpeg")) << "ffmpeg is needed";
  const AudioConverter converter;
  const auto wav = sox("source.wav", "-r 44100 -c 2 -b 16 synth 2 sine 200-3000 sine 700 vol 0.5");
  // The WAV goes through the same converter, so the comparison shows only what the codec and its
  // decoding change.
  const std::vector<float> reference = converter.resampleAudioFile(wav);
  ASSERT_NEAR(static_cast<double>(reference.size()), 32000, 1);
  struct Case {
    std::string name;
    std::string encode;
    // Encoders fill up whole frames, so the length may be off by one of them: 1024 samples for AAC
    // are about 372 at 16 kHz, 1152 for MP3 about 418.
    double codecFrameAt16k;
  };
  const Case cases[] = {{"memo.m4a", "-c:a aac -b:a 160k", 1024 * 16000.0 / 44100},
                        {"episode.mp3", "-c:a libmp3lame -b:a 192k", 1152 * 16000.0 / 44100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / c.name;
    const std::string command = "ffmpeg -nostdin -v error -y -i " +
                                testing::shellQuote(wav.string()) + " " + c.encode + " " +
                                testing::shellQuote(path.string());
    ASSERT_EQ(testing::runCommand(command), 0) << command;
    const std::vector<float> out = converter.resampleAudioFile(path);
    EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(reference.size()),
                c.codecFrameAt16k + 1);
    // Lossy codecs rule out an exact match. 20 dB means that the signal has at least a hundred
    // times the power of the difference.
    EXPECT_GE(testing::signalToNoiseDb(reference, out), 20);
  }
}

TEST_F(AudioConverterFileTest, FileErrorsPassThroughUnchanged) {
  const AudioConverter converter;
  std::vector<std::uint8_t> noise(4096);
  // A fixed pattern whose first byte is 7, so it does not begin with the "RIFF" that opens a WAV
  // file.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 131 + 7);
  testing::writeFileBytes(dir_ / "noise.wav", noise);
  testing::writeFileBytes(dir_ / "empty.wav", {});
  const auto good = sox("good.wav", "-r 16000 -c 1 -b 16 synth 0.1 sine 440");
  auto bytes = testing::readFileBytes(good);
  // In the plain PCM layout the RIFF header takes 12 bytes and the format chunk 24. The cut after
  // 36 leaves a readable format but no data chunk.
  bytes.resize(36);
  testing::writeFileBytes(dir_ / "cut.wav", bytes);

  struct Case {
    std::string name;
    std::int64_t code;
  };
  // A missing file has its own code; the three unreadable ones share the code for damaged files.
  // "missing.wav" is never created.
  const Case cases[] = {{"missing.wav", PlatformError::fileNoSuchFile},
                        {"noise.wav", PlatformError::fileReadCorruptFile},
                        {"empty.wav", PlatformError::fileReadCorruptFile},
                        {"cut.wav", PlatformError::fileReadCorruptFile}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      converter.resampleAudioFile(dir_ / c.name);
      FAIL() << "converted";
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.code(), c.code);
      // The message must name the file, because resampleAudioFile adds nothing of its own to a
      // reader error.
      EXPECT_NE(e.localizedDescription().find((dir_ / c.name).string()), std::string::npos);
    }
  }
}

// A well-formed WAV of 200 KB that declares 1 Hz: refused, never tens of gigabytes asked for.
TEST_F(AudioConverterFileTest, AFileAtOneHertzIsRefused) {
  // With one 16-bit channel this is 100000 frames. At 1 Hz they claim 100000 seconds, which would
  // be 1.6 billion samples at 16 kHz.
  const std::uint32_t dataBytes = 200000;
  std::vector<std::uint8_t> bytes;
  const auto put = [&](std::uint32_t value, int size) {
    // Writes the lowest byte first, as RIFF requires: put(200036, 4) appends 64 0D 03 00 in
    // hexadecimal.
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  // Copies exactly four characters without the terminator, hence the trailing space in "fmt ".
  const auto tag = [&](const char* text) { bytes.insert(bytes.end(), text, text + 4); };
  tag("RIFF");
  // The RIFF size counts everything after its own field: 36 bytes of remaining headers plus the
  // data.
  put(36 + dataBytes, 4);
  tag("WAVE");
  tag("fmt ");
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(1, 4);  // 1 Hz
  // Bytes per second: 1 Hz * 1 channel * 2 bytes. The next two fields are the bytes per frame and
  // the bits per sample, and they have to agree with it.
  put(2, 4);
  put(2, 2);
  put(16, 2);
  tag("data");
  put(dataBytes, 4);
  bytes.resize(bytes.size() + dataBytes, 0x10);
  const auto path = dir_ / "one-hertz.wav";
  testing::writeFileBytes(path, bytes);
  // Shows that the reader accepts the file and its rate, so the refusal below comes from the
  // converter and not from a parse error.
  ASSERT_EQ(audio::AudioFile(path).processingFormat().sampleRate(), 1.0);
  EXPECT_EQ(caseOf([&] { AudioConverter().resampleAudioFile(path); }),
            AudioConverterError::Case::failedToCreateConverter);
}

TEST_F(AudioConverterFileTest, FileWithoutFramesGivesNoSamples) {
  const AudioConverter converter;
  const auto path = dir_ / "nothing.wav";
  // Runs the tool directly, since the sox helper needs a synth part in its arguments. "trim 0 0"
  // leaves a valid header with no frames.
  ASSERT_EQ(testing::runCommand("sox -n -r 44100 -c 2 -b 16 " + testing::shellQuote(path.string()) +
                                " trim 0 0"),
            0);
  EXPECT_TRUE(converter.resampleAudioFile(path).empty());
}

// ---------------------------------------------------------------------------------------------
// Files are converted block by block

// The whole file in one buffer, as the reference a conversion in blocks must match.
std::shared_ptr<PcmBuffer> readWhole(const std::filesystem::path& path) {
  audio::AudioFile file(path);
  // The length is narrowed to 32 bits, so this fits only files of fewer than 2^32 frames.
  auto buffer = std::make_shared<PcmBuffer>(file.processingFormat(),
                                            static_cast<std::uint32_t>(file.length()));
  file.read(*buffer);
  EXPECT_EQ(buffer->frameLength(), file.length());
  return buffer;
}

// A file held in memory: `length` claims what the reads should deliver, `available` is what they
// do deliver, at most `perRead` frames a read. Writes down the furthest frame asked for.
class MemoryReader final : public AudioFileReader {
 public:
  // The frames must be planar float, as read copies channel by channel, and available must not
  // exceed the frames that the buffer really holds. length may be larger than available, which
  // plays a truncated file.
  MemoryReader(std::shared_ptr<PcmBuffer> frames, std::int64_t length, std::uint32_t available,
               std::uint32_t perRead)
      : url_("/recordings/memo.flac"),
        frames_(std::move(frames)),
        length_(length),
        available_(available),
        perRead_(perRead) {}
  const std::filesystem::path& url() const override { return url_; }
  const AudioFormat& processingFormat() const override { return frames_->format(); }
  std::int64_t length() const override { return length_; }
  void read(PcmBuffer& buffer, std::uint32_t frameCount) override {
    EXPECT_LE(frameCount, buffer.frameCapacity());
    // Records the end of the request, not of the delivery, so a read past the file's length shows
    // even if it returns nothing.
    furthestAsked_ = std::max<std::int64_t>(furthestAsked_, position_ + frameCount);
    // The subtraction cannot wrap: position_ grows only by n, which is never more than what is
    // left. At the end n is 0, and the short read shows only as a frame length of zero, without an
    // exception.
    const std::uint32_t n = std::min({frameCount, perRead_, available_ - position_});
    const std::uint32_t channels = frames_->format().channelCount();
    for (std::uint32_t c = 0; c < channels; ++c) {
      std::memcpy(buffer.floatChannelData()[c], frames_->floatChannelData()[c] + position_,
                  n * sizeof(float));
    }
    // Advances by what was delivered, so the caller has to ask again for the rest of a short read.
    position_ += n;
    buffer.setFrameLength(n);
  }
  std::int64_t furthestAsked() const { return furthestAsked_; }

 private:
  std::filesystem::path url_;
  std::shared_ptr<PcmBuffer> frames_;
  std::int64_t length_;
  std::uint32_t available_;
  std::uint32_t perRead_;
  std::uint32_t position_ = 0;
  std::int64_t furthestAsked_ = 0;
};

// Each sample depends only on its channel and frame number. A longer buffer therefore starts with
// exactly the frames of a shorter one, which the comparison of lengths below relies on.
std::shared_ptr<PcmBuffer> noiseFrames(double rate, std::uint32_t channels, std::uint32_t frames) {
  return channelsOf(rate, channels, false, frames, [](std::uint32_t c, std::uint32_t i) {
    return 0.4 * std::sin(0.37 * i * (c + 1)) + 0.1 * std::cos(1.9 * i + c);
  });
}

// Every path of the conversion (the copy of a file already in the target format, the rate
// converter for one and two channels, the mix-down and interpolation for more) gives the samples,
// and the debug line, of the same file read into one buffer: bit for bit, at any length, whether
// the blocks end between two output samples or not.
TEST_F(AudioConverterFileTest, FilesInBlocksGiveTheSamplesOfTheWholeFile) {
  constexpr std::uint32_t kBlock = AudioConverter::fileBlockFrames;
  struct Case {
    std::string name;
    double rate;
    std::uint32_t channels;
    std::uint32_t frames;
  };
  const Case cases[] = {
      {"mono48k.flac", 48000, 1, 3 * kBlock + 17},
      {"mono44k.wav", 44100, 1, 2 * kBlock + 1},
      {"stereo48k.flac", 48000, 2, 2 * kBlock + 4321},
      {"stereo44k.wav", 44100, 2, kBlock},
      {"stereo16k.wav", 16000, 2, kBlock + 5},    // equal rates, still the rate converter
      {"mono16k.wav", 16000, 1, 2 * kBlock + 3},  // the target format: copied
      {"mono8k.flac", 8000, 1, kBlock + 999},
      {"six48k.flac", 48000, 6, 2 * kBlock + 5},
      {"six44k.wav", 44100, 6, 3 * kBlock + 1234},  // blocks end between two output samples
      {"four8k.wav", 8000, 4, kBlock + 77},         // two output samples per frame
      {"three16k.wav", 16000, 3, kBlock + 1},       // mixed only
      {"one-frame48k.wav", 48000, 1, 1},
      {"one-frame-stereo44k.wav", 44100, 2, 1},
      {"one-frame-six48k.wav", 48000, 6, 1},
      {"one-frame-six8k.wav", 8000, 6, 1},
      {"one-frame16k.wav", 16000, 1, 1},
      {"two-frames-six48k.wav", 48000, 6, 2},
  };
  auto backend = std::make_shared<logging::RecordingBackend>();
  logging::ScopedLogBackend scope(backend);
  auto journal = std::make_shared<Journal>();
  const AudioConverter converter(std::nullopt, true, recordingFactory(journal));
  // Different audio on each channel, so a mix of the wrong frames shows.
  const std::string tones[] = {"sine 300",  "whitenoise", "sine 1100",
                               "pinknoise", "sine 5000",  "sine 40"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "s" suffix makes sox count samples instead of seconds, so the file has exactly c.frames
    // frames.
    std::string synth = " synth " + std::to_string(c.frames) + "s";
    // One tone per channel, so a case may have at most the six channels that tones provides.
    for (std::uint32_t ch = 0; ch < c.channels; ++ch) synth += " " + tones[ch];
    // The rate goes on the input too, so that sox makes the frames at that rate.
    const std::string rate = "-r " + text::integer(static_cast<std::int64_t>(c.rate));
    const auto path = dir_ / c.name;
    ASSERT_EQ(
        testing::runCommand("sox " + rate + " -n " + rate + " -c " + std::to_string(c.channels) +
                            " -b 24 " + testing::shellQuote(path.string()) + synth + " vol 0.7"),
        0);
    const auto whole = readWhole(path);
    // The lengths are chosen around block limits, so a file that is one frame off would no longer
    // test the case it stands for.
    ASSERT_EQ(whole->frameLength(), c.frames);

    backend->clear();
    const std::vector<float> reference = converter.resampleBuffer(*whole);
    const auto referenceLines = backend->entries();
    // Keeps the reference run out of the records. The journal is overwritten in place because the
    // converter's factory holds a pointer to this very object.
    backend->clear();
    *journal = Journal{};
    const std::vector<float> out = converter.resampleAudioFile(path);
    const auto lines = backend->entries();

    // Exact comparison: filter state and interpolation position must carry over from block to
    // block, since a restart at a block limit would change samples there.
    EXPECT_EQ(out, reference);
    ASSERT_EQ(lines.size(), referenceLines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The messages contain sample counts, so the line must report the totals of the file and
      // come once, not once per block.
      EXPECT_EQ(lines[i].message, referenceLines[i].message);
    }
    const bool targetFormat = c.channels == 1 && c.rate == 16000;
    if (c.channels <= 2 && !targetFormat) {
      // The file went in as its blocks, one read each.
      EXPECT_EQ(journal->created, 1);
      // Rounds up to whole blocks: 3 * kBlock + 17 frames take 4 reads, exactly kBlock frames take
      // 1. Answers without a buffer are not in handedOver.
      EXPECT_EQ(journal->handedOver.size(), (c.frames + kBlock - 1) / kBlock);
    } else {
      // Neither the copy of a file in the target format nor the path for three or more channels
      // may create a rate converter.
      EXPECT_EQ(journal->created, 0);
    }
  }
}

TEST_F(AudioConverterFileTest, FilesWithoutFramesGiveNoSamplesOnEveryPath) {
  auto backend = std::make_shared<logging::RecordingBackend>();
  logging::ScopedLogBackend scope(backend);
  const AudioConverter converter(std::nullopt, true);
  // One format per path: the target format, the rate converter with one and two channels, mixing
  // with interpolation, and mixing alone.
  for (const std::string format :
       {"-r 16000 -c 1", "-r 48000 -c 1", "-r 44100 -c 2", "-r 48000 -c 6", "-r 16000 -c 3"}) {
    SCOPED_TRACE(format);
    const auto path = dir_ / "nothing.wav";
    ASSERT_EQ(testing::runCommand("sox -n " + format + " -b 16 " +
                                  testing::shellQuote(path.string()) + " trim 0 0"),
              0);
    EXPECT_TRUE(converter.resampleAudioFile(path).empty());
  }
  // Debug is on here, so the empty log shows that a conversion without frames writes no line, on
  // any of the paths.
  EXPECT_TRUE(backend->entries().empty());
}

// Reads that deliver less per call than asked still add up to the file, and the converter never
// asks for a frame past the file's length.
TEST(AudioConverterReaderTest, ReadsExactlyTheLengthInAnyPieces) {
  const AudioConverter converter;
  struct Case {
    std::string name;
    double rate;
    std::uint32_t channels;
  };
  const Case cases[] = {{"mono 48k", 48000, 1},
                        {"stereo 44.1k", 44100, 2},
                        {"six 44.1k", 44100, 6},
                        {"target format", 16000, 1}};
  constexpr std::uint32_t kLength = 2 * AudioConverter::fileBlockFrames + 333;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // More frames than the length: the rest is never asked for.
    auto frames = noiseFrames(c.rate, c.channels, kLength + 5000);
    // These are the same first kLength frames as in the longer buffer above, so they give the
    // result that reading must reproduce.
    auto first = noiseFrames(c.rate, c.channels, kLength);
    const std::vector<float> reference = converter.resampleBuffer(*first);
    // A read may return a full block, 1000 frames or only 7. The smaller sizes force many reads
    // for one block, and the output must not depend on where they end.
    for (const std::uint32_t perRead : {AudioConverter::fileBlockFrames, 1000u, 7u}) {
      SCOPED_TRACE(perRead);
      // A reader only moves forward, so each run needs a new one.
      MemoryReader reader(frames, kLength, kLength + 5000, perRead);
      EXPECT_EQ(converter.resampleAudioFile(reader), reference);
      // Equality checks both directions: the converter reads right up to the length and requests
      // nothing of the 5000 frames behind it.
      EXPECT_EQ(reader.furthestAsked(), kLength);
    }
  }
}

// A file whose reads end before its length is a damaged file, not a shorter recording: the
// conversion fails with the reader's error for damaged files, naming the file, on every path.
TEST(AudioConverterReaderTest, AFileThatEndsBeforeItsLengthFails) {
  constexpr std::uint32_t kBlock = AudioConverter::fileBlockFrames;
  auto backend = std::make_shared<logging::RecordingBackend>();
  logging::ScopedLogBackend scope(backend);
  const AudioConverter converter(std::nullopt, true);
  struct Case {
    std::string name;
    double rate;
    std::uint32_t channels;
  };
  const Case cases[] = {{"mono 48k", 48000, 1},
                        {"stereo 44.1k", 44100, 2},
                        {"six 48k", 48000, 6},
                        {"three 16k", 16000, 3},
                        {"target format", 16000, 1}};
  for (const Case& c : cases) {
    // The file ends before any frame, after one frame, exactly at a block limit, inside the third
    // block, and one frame before the full length. The block limit matters because there the
    // previous read was complete and the next one returns nothing.
    for (const std::uint32_t available : {0u, 1u, kBlock, 2 * kBlock + 100, 3 * kBlock - 1}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(available) + " frames there");
      auto frames = noiseFrames(c.rate, c.channels, 3 * kBlock);
      MemoryReader reader(frames, 3 * kBlock, available, kBlock);
      try {
        converter.resampleAudioFile(reader);
        // ADD_FAILURE does not leave the test, so the remaining combinations still run.
        ADD_FAILURE() << "a short file was converted";
      } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain(), PlatformError::fileDomain);
        EXPECT_EQ(e.code(), PlatformError::fileReadCorruptFile);
        EXPECT_EQ(e.filePath(), reader.url().string());
        EXPECT_NE(e.localizedDescription().find("\u201C/recordings/memo.flac\u201D"),
                  std::string::npos)
            << e.localizedDescription();
        // The message gives the number of frames that were delivered, which is the position of the
        // first missing one.
        EXPECT_NE(e.localizedDescription().find("at frame " + std::to_string(available)),
                  std::string::npos)
            << e.localizedDescription();
      }
    }
  }
  EXPECT_TRUE(backend->entries().empty());  // no success line for a failed conversion
}

// A read error thrown inside the rate converter's input block reaches the caller unchanged.
TEST(AudioConverterReaderTest, ReadErrorsPassThroughUnchanged) {
  class BrokenReader final : public AudioFileReader {
   public:
    explicit BrokenReader(std::uint32_t channels) : format_(kFloat, 48000, channels, false) {}
    const std::filesystem::path& url() const override { return url_; }
    const AudioFormat& processingFormat() const override { return format_; }
    // Must be more than one block, or the second read that throws would never take place.
    std::int64_t length() const override { return 100000; }
    void read(PcmBuffer& buffer, std::uint32_t frameCount) override {
      // The first read succeeds and the second one throws, so the error arrives in the middle of a
      // conversion that has already taken in data.
      if (reads_++ == 1) throw PlatformError(PlatformError::fileDomain, 256, "the disk went away");
      // Only the length is set. The samples do not matter, because the result is never used.
      buffer.setFrameLength(frameCount);
    }

   private:
    std::filesystem::path url_ = "/recordings/memo.flac";
    AudioFormat format_;
    int reads_ = 0;
  };
  const AudioConverter converter;
  // One and two channels read from within the rate converter's input block, six channels outside
  // of it. The error must come through in both situations.
  for (const std::uint32_t channels : {1u, 2u, 6u}) {
    SCOPED_TRACE(channels);
    // A new reader per pass starts the count of reads at zero again.
    BrokenReader reader(channels);
    try {
      converter.resampleAudioFile(reader);
      FAIL() << "converted";
    } catch (const PlatformError& e) {
      // Code and text must be those of the thrown error, so it may not be wrapped as a
      // conversionFailed error on its way out.
      EXPECT_EQ(e.code(), 256);
      EXPECT_STREQ(e.what(), "the disk went away");
    }
  }
}

}  // namespace
}  // namespace tessaphon
