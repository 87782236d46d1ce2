/*
 * Checks the value types that carry PCM audio: the format, the buffer laid out by it, and the
 * media sample whose bytes are copied into such a buffer. A format decides sample type, channel
 * count and interleaving, and these in turn decide how many memory blocks a buffer has and how a
 * sample is indexed. Impossible input is refused in several ways: an empty result from the make
 * and from functions, an exception from constructors and setters, and a status code from sample
 * copies.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/MediaSampleBuffer.h"
#include "platform/audio/PcmBuffer.h"
#include "tests/platform/audio/AudioTestSupport.h"

namespace tessaphon::audio {
namespace {

using testing::makeBuffer;

// Each unequal format differs from the base in one property, so a comparison that ignored a
// property would fail on its own line.
TEST(AudioFormatTest, EqualOnlyWhenAllFourPropertiesAgree) {
  const AudioFormat base(CommonFormat::pcmFormatFloat32, 16000, 1, false);
  EXPECT_EQ(base, AudioFormat(CommonFormat::pcmFormatFloat32, 16000, 1, false));
  EXPECT_NE(base, AudioFormat(CommonFormat::pcmFormatInt16, 16000, 1, false));
  EXPECT_NE(base, AudioFormat(CommonFormat::pcmFormatFloat32, 16001, 1, false));
  EXPECT_NE(base, AudioFormat(CommonFormat::pcmFormatFloat32, 16000, 2, false));
  EXPECT_NE(base, AudioFormat(CommonFormat::pcmFormatFloat32, 16000, 1, true));
}

TEST(AudioFormatTest, RefusesRatesAndChannelCountsNoFormatHas) {
  // NaN compares false with everything, so a plain test for rates of zero or below would let it
  // through.
  for (double rate : {0.0, -16000.0, std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(AudioFormat::make(CommonFormat::pcmFormatFloat32, rate, 1, false)) << rate;
  }
  EXPECT_FALSE(AudioFormat::make(CommonFormat::pcmFormatFloat32, 16000, 0, false));
  // The constructor throws where make returns nothing.
  EXPECT_THROW(AudioFormat(CommonFormat::pcmFormatInt16, 0, 1, true), std::invalid_argument);
}

TEST(AudioFormatTest, DescribesItselfLocaleFree) {
  EXPECT_EQ(AudioFormat(CommonFormat::pcmFormatFloat32, 44100, 2, false).description(),
            "2 ch, 44100.0 Hz, Float32, deinterleaved");
  EXPECT_EQ(AudioFormat(CommonFormat::pcmFormatInt16, 22050.5, 1, true).description(),
            "1 ch, 22050.5 Hz, Int16, interleaved");
}

// Kind and bit width have to match together: 16 bits are accepted as signed integers but not as
// unsigned or floating point.
TEST(AudioFormatTest, StreamDescriptionsOfPlainPcmOnly) {
  using Kind = StreamDescription::SampleKind;
  // An empty expected format means that the description must be refused.
  struct Case {
    Kind kind;
    std::uint32_t bits;
    std::optional<CommonFormat> expected;
  };
  const Case cases[] = {
      {Kind::floatingPoint, 32, CommonFormat::pcmFormatFloat32},
      {Kind::floatingPoint, 64, CommonFormat::pcmFormatFloat64},
      {Kind::signedInteger, 16, CommonFormat::pcmFormatInt16},
      {Kind::signedInteger, 32, CommonFormat::pcmFormatInt32},
      {Kind::signedInteger, 24, std::nullopt},
      {Kind::signedInteger, 8, std::nullopt},
      {Kind::unsignedInteger, 16, std::nullopt},
      {Kind::floatingPoint, 16, std::nullopt},
  };
  for (const Case& c : cases) {
    StreamDescription d{48000, StreamDescription::Encoding::linearPcm, c.kind, c.bits, 2, false,
                        false};
    auto format = AudioFormat::fromStreamDescription(d);
    ASSERT_EQ(format.has_value(), c.expected.has_value()) << c.bits;
    if (format) {
      EXPECT_EQ(*format, AudioFormat(*c.expected, 48000, 2, false));
      // Converting back and forth must lose nothing, so an accepted format survives the round trip
      // unchanged.
      EXPECT_EQ(AudioFormat::fromStreamDescription(format->streamDescription()), format);
    }
  }
  StreamDescription good{
      16000, StreamDescription::Encoding::linearPcm, Kind::floatingPoint, 32, 1, false, false};
  // Each refusal starts again from the good description and spoils one field, so no earlier change
  // can be the cause.
  auto bad = good;
  bad.encoding = StreamDescription::Encoding::compressed;
  EXPECT_FALSE(AudioFormat::fromStreamDescription(bad));
  bad = good;
  bad.bigEndian = true;
  EXPECT_FALSE(AudioFormat::fromStreamDescription(bad));
  bad = good;
  bad.channelsPerFrame = 0;
  EXPECT_FALSE(AudioFormat::fromStreamDescription(bad));
  bad = good;
  bad.sampleRate = 0;
  EXPECT_FALSE(AudioFormat::fromStreamDescription(bad));
}

// A typed accessor returns null for any other sample type instead of reinterpreting the memory, so
// callers can use it to test the type.
TEST(PcmBufferTest, TypedChannelDataOnlyForItsOwnSampleType) {
  PcmBuffer f32(AudioFormat(CommonFormat::pcmFormatFloat32, 16000, 2, false), 8);
  EXPECT_NE(f32.floatChannelData(), nullptr);
  EXPECT_EQ(f32.int16ChannelData(), nullptr);
  EXPECT_EQ(f32.int32ChannelData(), nullptr);
  PcmBuffer i16(AudioFormat(CommonFormat::pcmFormatInt16, 16000, 2, true), 8);
  EXPECT_EQ(i16.floatChannelData(), nullptr);
  EXPECT_NE(i16.int16ChannelData(), nullptr);
  PcmBuffer i32(AudioFormat(CommonFormat::pcmFormatInt32, 16000, 1, false), 8);
  EXPECT_NE(i32.int32ChannelData(), nullptr);
  EXPECT_EQ(i32.floatChannelData(), nullptr);
  PcmBuffer f64(AudioFormat(CommonFormat::pcmFormatFloat64, 16000, 1, false), 8);
  EXPECT_EQ(f64.floatChannelData(), nullptr);
  // Float64 samples are reached through the untyped block pointer, while the float accessor stays
  // null.
  EXPECT_NE(f64.bufferData(0), nullptr);
}

TEST(PcmBufferTest, LayoutFollowsInterleaving) {
  PcmBuffer planar(AudioFormat(CommonFormat::pcmFormatFloat32, 16000, 3, false), 10);
  EXPECT_EQ(planar.stride(), 1u);
  float* const* p = planar.floatChannelData();
  for (int c = 0; c < 3; ++c) {
    // Every channel's block starts on a 64-byte boundary, not just the first.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p[c]) % 64, 0u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p[c][i], 0.0f);  // zero-filled
  }
  // Ten floats take 40 bytes and the next aligned block starts at 64, so channels may lie further
  // apart than their capacity but must not overlap.
  EXPECT_GE(p[1] - p[0], 10);
  EXPECT_GE(p[2] - p[1], 10);

  PcmBuffer interleaved(AudioFormat(CommonFormat::pcmFormatInt16, 16000, 3, true), 10);
  EXPECT_EQ(interleaved.format().bufferCount(), 1u);
  EXPECT_EQ(interleaved.stride(), 3u);
  // 10 frames of 3 channels at 2 bytes make 60 bytes; padding may add more.
  EXPECT_GE(interleaved.bufferByteCapacity(), 60u);
  // Interleaved channels share a single block, so index 1 is already out of range.
  EXPECT_THROW(interleaved.bufferData(1), std::out_of_range);
}

TEST(PcmBufferTest, FrameLengthStaysWithinCapacity) {
  PcmBuffer buffer(AudioFormat(CommonFormat::pcmFormatFloat32, 16000, 1, false), 4);
  EXPECT_EQ(buffer.frameLength(), 0u);
  buffer.setFrameLength(4);
  EXPECT_EQ(buffer.frameLength(), 4u);
  // The refused length leaves the old one in place, as the next line checks.
  EXPECT_THROW(buffer.setFrameLength(5), std::out_of_range);
  EXPECT_EQ(buffer.frameLength(), 4u);
}

TEST(PcmBufferTest, FailableCreationGivesNullForImpossibleSizes) {
  // The format itself is valid even with this many channels; it is the buffer's size, about 2^67
  // bytes, that cannot exist.
  const AudioFormat wide(CommonFormat::pcmFormatFloat64, 16000,
                         std::numeric_limits<std::uint32_t>::max(), true);
  EXPECT_EQ(PcmBuffer::make(wide, std::numeric_limits<std::uint32_t>::max()), nullptr);
  // Zero capacity is a valid request and gives a real, empty buffer, not null.
  auto empty = PcmBuffer::make(AudioFormat(CommonFormat::pcmFormatFloat32, 16000, 1, false), 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->frameCapacity(), 0u);
}

TEST(MediaSampleBufferTest, CopiesFramesOfEitherLayout) {
  for (bool interleaved : {true, false}) {
    // Dividing by 32768 makes the stored 16-bit value c * 100 + i, so channel 1, frame 3 holds 103
    // and every sample tells where it came from.
    auto source =
        makeBuffer(CommonFormat::pcmFormatInt16, 48000, 2, interleaved, 6,
                   [](std::uint32_t c, std::uint32_t i) { return (c * 100 + i) / 32768.0; });
    const MediaSampleBuffer sample = MediaSampleBuffer::fromPcmBuffer(*source);
    EXPECT_EQ(sample.sampleCount(), 6);
    ASSERT_TRUE(sample.streamDescription());

    PcmBuffer copy(source->format(), 4);
    // Copies frames 2 to 5 to the start of the destination, hence the + 2 below: channel 1 begins
    // with 102.
    ASSERT_EQ(sample.copyPcmData(2, 4, copy), MediaSampleBuffer::statusSuccess);
    copy.setFrameLength(4);
    const std::int16_t* data = copy.int16ChannelData()[0];
    for (std::uint32_t c = 0; c < 2; ++c) {
      for (std::uint32_t i = 0; i < 4; ++i) {
        // Interleaved, channel 1 of frame 3 is at index 3 * 2 + 1 = 7; planar, it is at index 3 of
        // the second channel.
        const std::int16_t v = interleaved ? data[i * 2 + c] : copy.int16ChannelData()[c][i];
        EXPECT_EQ(v, static_cast<std::int16_t>(c * 100 + i + 2)) << interleaved;
      }
    }
  }
}

TEST(MediaSampleBufferTest, ReportsBadRequestsAsStatusesAndLeavesTheDestination) {
  const AudioFormat format(CommonFormat::pcmFormatFloat32, 16000, 1, false);
  // 4 frames of one 4-byte float need exactly these 16 bytes.
  const MediaSampleBuffer sample(format.streamDescription(), 4, std::vector<std::uint8_t>(16, 0));
  PcmBuffer destination(format, 4);
  // A marker that must survive every failed copy into this buffer.
  destination.floatChannelData()[0][0] = 7;
  // Frames 1 to 4 are asked for, but the last one is 3.
  EXPECT_EQ(sample.copyPcmData(1, 4, destination), MediaSampleBuffer::statusInvalidRange);
  EXPECT_EQ(sample.copyPcmData(-1, 1, destination), MediaSampleBuffer::statusInvalidRange);
  PcmBuffer small(format, 2);
  // The sample has three frames to give, but the destination holds only two.
  EXPECT_EQ(sample.copyPcmData(0, 3, small), MediaSampleBuffer::statusInvalidRange);
  PcmBuffer other(AudioFormat(CommonFormat::pcmFormatInt16, 16000, 1, false), 4);
  EXPECT_EQ(sample.copyPcmData(0, 4, other), MediaSampleBuffer::statusFormatMismatch);

  // One byte less than four frames need. Even frame 0, whose own bytes are all there, is refused,
  // because the data is measured against the whole sample count.
  const MediaSampleBuffer shortData(format.streamDescription(), 4,
                                    std::vector<std::uint8_t>(15, 0));
  EXPECT_EQ(shortData.copyPcmData(0, 1, destination), MediaSampleBuffer::statusDataTooShort);
  // This count times 4 bytes overflows 64 bits, and must still be reported as too little data.
  const MediaSampleBuffer huge(format.streamDescription(), std::numeric_limits<std::int64_t>::max(),
                               std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(huge.copyPcmData(0, 1, destination), MediaSampleBuffer::statusDataTooShort);
  EXPECT_EQ(destination.floatChannelData()[0][0], 7);
}

}  // namespace
}  // namespace tessaphon::audio
