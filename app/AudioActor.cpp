/*
 * Captures the microphone through an engine and returns each recording at the target rate. Public
 * calls become jobs on one serial queue, which alone touches the engine, the raw buffer and the
 * hardware rate, so none of them has a lock. The tap posts copies of its blocks to that queue,
 * where they are appended in the order they arrived. A stop tears the engine down, takes the
 * buffer and converts it, all in one job.
 */
#include "app/AudioActor.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "app/AppErrors.h"
#include "app/StdoutLine.h"
#include "platform/base/TextFormat.h"

namespace quorvel {

using tessaphon::audio::AudioFormat;
using tessaphon::audio::CommonFormat;
using tessaphon::audio::ConverterInputStatus;
using tessaphon::audio::ConverterOutputStatus;
using tessaphon::audio::PcmBuffer;
namespace text = tessaphon::text;

std::shared_ptr<AudioActor> AudioActor::make(
    AudioEngineFactory engineFactory, tessaphon::audio::RateConverterFactory converterFactory) {
  // The constructor is private, which rules out make_shared; shared ownership is needed because
  // startOnQueue calls weak_from_this.
  return std::shared_ptr<AudioActor>(
      new AudioActor(std::move(engineFactory), std::move(converterFactory)));
}

AudioActor::AudioActor(AudioEngineFactory engineFactory,
                       tessaphon::audio::RateConverterFactory converterFactory)
    : engineFactory_(std::move(engineFactory)),
      converterFactory_(converterFactory ? std::move(converterFactory)
                                         : tessaphon::audio::defaultRateConverterFactory()) {}

AudioActor::~AudioActor() = default;

// Blocks until the engine runs; an exception thrown on the worker reaches the caller through
// sync's future.
void AudioActor::start() {
  queue_.sync([this] { startOnQueue(); });
}

std::vector<float> AudioActor::stop() {
  return queue_.sync([this] { return stopOnQueue(); });
}

void AudioActor::appendData(std::vector<float> samples) {
  queue_.post([this, samples = std::move(samples)] {
    rawBuffer_.insert(rawBuffer_.end(), samples.begin(), samples.end());
  });
}

void AudioActor::shutdown() {
  queue_.sync([this] { cleanup(); });
}

double AudioActor::hardwareSampleRate() {
  return queue_.sync([this] { return hardwareSampleRate_; });
}

// Runs on the queue. Without an engine it does nothing, so start, stop and shutdown can each call
// it in any state. The engine is destroyed only after removeTap has returned, when no tap call can
// still be using it.
void AudioActor::cleanup() {
  if (!engine_) return;
  engine_->stop();
  engine_->removeTap();
  engine_.reset();
}

void AudioActor::startOnQueue() {
  writeLine("AudioActor: [START] Preparing engine on background thread...");
  cleanup();

  std::unique_ptr<AudioEngine> engine = engineFactory_();
  const InputFormat format = engine->inputFormat();
  hardwareSampleRate_ = format.sampleRate;
  // Stored before the checks below, so that if one of them or the engine throws, the next start,
  // stop or shutdown still finds the engine and tears it down.
  engine_ = std::move(engine);
  writeLine("AudioActor: [HARDWARE] Rate: " + text::platformDouble(format.sampleRate) +
            ", Ch: " + text::integer(format.channelCount));
  // Without an input device there is nothing to tap; a tap on a zero-rate format would also
  // make the recording unconvertible later.
  if (!(format.sampleRate > 0) || !std::isfinite(format.sampleRate) || format.channelCount == 0) {
    throw errors::noInputDevice();
  }

  // Blocks posted while the previous stop was running are appended after it took the buffer;
  // clearing here keeps them out of the new recording.
  rawBuffer_.clear();
  // Room for one minute, 2,880,000 samples at 48 kHz, so appends do not reallocate before that;
  // longer recordings grow the vector.
  rawBuffer_.reserve(static_cast<std::size_t>(format.sampleRate * 60.0));

  // The block is handed to an engine this actor owns, so a strong pointer in it could keep the
  // actor alive through its own engine.
  std::weak_ptr<AudioActor> weakSelf = weak_from_this();
  engine_->installTap(tapBufferSize, [weakSelf](const PcmBuffer& buffer) {
    std::shared_ptr<AudioActor> self = weakSelf.lock();
    if (!self) return;
    const float* const* channels = buffer.floatChannelData();
    if (!channels) return;
    // The append runs after this callback has returned, so it needs its own copy of the samples.
    std::vector<float> copy(channels[0], channels[0] + buffer.frameLength());
    self->appendData(std::move(copy));
  });

  engine_->prepare();
  engine_->start();
  writeLine("AudioActor: [SUCCESS] Recording started.");
}

std::vector<float> AudioActor::stopOnQueue() {
  writeLine("AudioActor: [STOP] Stopping engine...");
  cleanup();
  // Blocks queued ahead of this job are already in the buffer. A moved-from vector has unspecified
  // contents, hence the explicit reset on the next line.
  std::vector<float> samples = std::move(rawBuffer_);
  rawBuffer_ = {};
  writeLine("AudioActor: [DATA] Captured " +
            text::integer(static_cast<std::int64_t>(samples.size())) + " samples");
  if (samples.empty()) return {};
  return resample(samples, hardwareSampleRate_, targetSampleRate, converterFactory_);
}

std::vector<float> AudioActor::resample(const std::vector<float>& samples, double sourceRate,
                                        double targetRate,
                                        const tessaphon::audio::RateConverterFactory& factory) {
  if (sourceRate == targetRate) return samples;
  writeLine("AudioActor: [RESAMPLE] " + text::platformDouble(sourceRate) + " -> " +
            text::platformDouble(targetRate));

  const std::optional<AudioFormat> inputFormat =
      AudioFormat::make(CommonFormat::pcmFormatFloat32, sourceRate, 1, false);
  const std::optional<AudioFormat> outputFormat =
      AudioFormat::make(CommonFormat::pcmFormatFloat32, targetRate, 1, false);
  if (!inputFormat || !outputFormat) throw errors::conversionFailed();
  // An empty factory counts as a failure here; only the constructor replaces it with the standard
  // one.
  std::unique_ptr<tessaphon::audio::RateConverter> converter =
      factory ? factory(*inputFormat, *outputFormat) : nullptr;
  if (!converter) throw errors::conversionFailed();

  // The conversion buffers count frames in 32 bits; about 24.8 hours at 48 kHz is the limit.
  constexpr double maxFrames = std::numeric_limits<std::uint32_t>::max();
  // Output frames for the whole recording: 48,000 samples at 48 kHz give 16,000 at 16 kHz. The
  // negated comparison below also rejects NaN, which must not reach the integer cast.
  const double capacity = targetRate / sourceRate * static_cast<double>(samples.size());
  if (static_cast<double>(samples.size()) > maxFrames || !(capacity <= maxFrames)) {
    throw errors::conversionFailed();
  }
  const auto outputCapacity = static_cast<std::uint32_t>(capacity);
  // Two samples at 48 kHz come to 0.67 of a frame, which truncates to 0: too short to convert, but
  // not an error.
  if (outputCapacity == 0) return {};

  const auto frameCount = static_cast<std::uint32_t>(samples.size());
  std::shared_ptr<PcmBuffer> input = PcmBuffer::make(*inputFormat, frameCount);
  std::shared_ptr<PcmBuffer> output = PcmBuffer::make(*outputFormat, outputCapacity);
  if (!input || !output) throw errors::conversionFailed();
  input->setFrameLength(frameCount);
  std::memcpy(input->floatChannelData()[0], samples.data(), samples.size() * sizeof(float));

  // The whole recording is one input; asking again means the recording has ended. Handing the
  // same buffer over twice would append the recording's start to its end.
  bool supplied = false;
  std::optional<tessaphon::PlatformError> error;
  const ConverterOutputStatus status = converter->convert(
      *output, error, [&](std::uint32_t, ConverterInputStatus& inputStatus) -> const PcmBuffer* {
        if (supplied) {
          inputStatus = ConverterInputStatus::endOfStream;
          return nullptr;
        }
        supplied = true;
        inputStatus = ConverterInputStatus::haveData;
        return input.get();
      });
  if (status == ConverterOutputStatus::error) throw errors::conversionFailed();

  const float* const* channels = output->floatChannelData();
  if (!channels || output->frameLength() == 0) return {};
  // Sized by the frames the converter produced, not by the capacity it was offered.
  return std::vector<float>(channels[0], channels[0] + output->frameLength());
}

}  // namespace quorvel
