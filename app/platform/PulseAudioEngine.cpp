/*
 * Records from the default source and hands the tap fixed-size blocks of planar float samples. The
 * constructor connects and looks up the source's name and format; installTap() then sets the block
 * size, which start() needs to size the server's fragments. From there the loop thread drives
 * everything: onRead() turns fragments of arbitrary length into whole frames, and consume()
 * spreads them over the channel planes and calls the tap whenever a block is full. The stream, the
 * tap and the fill state are shared with that thread, so the public methods change them under the
 * connection's lock.
 */
#include "app/platform/PulseAudioEngine.h"

#include <algorithm>
#include <cstring>

#include "platform/base/PlatformError.h"

namespace quorvel {

namespace {

// Applied per phase: the constructor may spend this long connecting and as long again on its two
// queries together.
constexpr auto kTimeout = std::chrono::seconds(5);
constexpr const char* kErrorDomain = "PulseAudio";

tessaphon::PlatformError pulseError(int code) {
  return tessaphon::PlatformError(kErrorDomain, code, PulseConnection::errorText(code));
}

}  // namespace

AudioEngineFactory PulseAudioEngine::factory() {
  return [] { return std::make_unique<PulseAudioEngine>(); };
}

PulseAudioEngine::PulseAudioEngine() : connection_("Quorvel") {
  if (!connection_.connectAndWait(kTimeout)) {
    // Taken only now because connectAndWait() locks for itself. An error still at PA_OK means that
    // no failure was recorded, which is reported as a timeout.
    PulseConnection::Lock lock(connection_);
    const int error = connection_.lastError();
    throw pulseError(error == PA_OK ? PA_ERR_TIMEOUT : error);
  }
  PulseConnection::Lock lock(connection_);
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;

  // The server's default source may differ from the default sample rate it reports for
  // itself: the source's own sample format is the hardware format.
  std::string defaultSource;
  auto serverInfo = [](pa_context*, const pa_server_info* info, void* data) {
    if (info && info->default_source_name) {
      *static_cast<std::string*>(data) = info->default_source_name;
    }
  };
  if (!connection_.waitFor(
          pa_context_get_server_info(connection_.context(), serverInfo, &defaultSource),
          deadline)) {
    throw pulseError(PA_ERR_TIMEOUT);
  }
  // Having no source is not an error here: hasSource_ stays false, inputFormat() returns an empty
  // format and start() throws PA_ERR_NOENTITY.
  if (defaultSource.empty()) return;

  struct SourceQuery {
    PulseAudioEngine* engine;
    bool found = false;
  } query{this};
  auto sourceInfo = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* q = static_cast<SourceQuery*>(data);
    // The callback runs once per source and then once more with eol set and no info; for an
    // unknown name only the latter happens, and found stays false.
    if (eol || !info) return;
    q->engine->sourceName_ = info->name;
    q->engine->spec_ = info->sample_spec;
    q->engine->channelMap_ = info->channel_map;
    q->found = true;
  };
  if (!connection_.waitFor(pa_context_get_source_info_by_name(
                               connection_.context(), defaultSource.c_str(), sourceInfo, &query),
                           deadline)) {
    throw pulseError(PA_ERR_TIMEOUT);
  }
  hasSource_ = query.found && spec_.rate > 0 && spec_.channels > 0;
}

PulseAudioEngine::~PulseAudioEngine() {
  // With the loop locked no read callback can be running while the stream goes away. The lock is
  // released at the end of this body, before connection_ itself is destroyed.
  PulseConnection::Lock lock(connection_);
  tap_ = nullptr;
  disconnectStream();
}

InputFormat PulseAudioEngine::inputFormat() {
  // Read without the lock: hasSource_ and spec_ do not change after the constructor.
  if (!hasSource_) return {};
  return InputFormat{static_cast<double>(spec_.rate), spec_.channels};
}

void PulseAudioEngine::installTap(std::uint32_t bufferSize, TapBlock block) {
  PulseConnection::Lock lock(connection_);
  tap_ = std::move(block);
  bufferSize_ = bufferSize;
  filled_ = 0;
  partialFrame_.clear();
  if (hasSource_) {
    const auto format = tessaphon::audio::AudioFormat(
        tessaphon::audio::CommonFormat::pcmFormatFloat32, spec_.rate, spec_.channels, false);
    // This one buffer is refilled for every delivery, so a tap that needs the samples later must
    // copy them.
    block_ = std::make_shared<tessaphon::audio::PcmBuffer>(format, bufferSize);
  }
}

void PulseAudioEngine::removeTap() {
  PulseConnection::Lock lock(connection_);
  tap_ = nullptr;
}

void PulseAudioEngine::start() {
  PulseConnection::Lock lock(connection_);
  if (!hasSource_) throw pulseError(PA_ERR_NOENTITY);
  disconnectStream();
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, spec_.rate, spec_.channels};
  stream_ = pa_stream_new(connection_.context(), "Dictation", &spec, &channelMap_);
  if (!stream_) throw pulseError(pa_context_errno(connection_.context()));
  pa_stream_set_state_callback(stream_, &PulseAudioEngine::onStreamState, this);
  pa_stream_set_read_callback(stream_, &PulseAudioEngine::onRead, this);

  pa_buffer_attr attr;
  // All ones leaves a value to the server; tlength, prebuf and minreq matter only for playback.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  // Asks for fragments of one tap block: 1024 frames of 2 channels are 1024 * 8 = 8192 bytes. The
  // server may still send other sizes, which onRead() copes with.
  attr.fragsize = bufferSize_ * static_cast<std::uint32_t>(pa_frame_size(&spec));
  if (pa_stream_connect_record(stream_, sourceName_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    const int error = pa_context_errno(connection_.context());
    disconnectStream();
    throw pulseError(error);
  }
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  // waitUntil() gives up the lock while it sleeps, which lets onStreamState() run and signal. A
  // wake-up may have another cause, so the state is read again each time.
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) return;
    if (!PA_STREAM_IS_GOOD(state) || !connection_.waitUntil(deadline)) {
      const int error =
          state == PA_STREAM_FAILED ? pa_context_errno(connection_.context()) : PA_ERR_TIMEOUT;
      disconnectStream();
      throw pulseError(error);
    }
  }
}

void PulseAudioEngine::stop() {
  PulseConnection::Lock lock(connection_);
  disconnectStream();
}

// Needs the lock held. The callbacks go first so that the disconnect cannot call back into this
// object; without a stream it does nothing, so repeated calls are fine.
void PulseAudioEngine::disconnectStream() {
  if (!stream_) return;
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseAudioEngine::onStreamState(pa_stream*, void* self) {
  static_cast<PulseAudioEngine*>(self)->connection_.signal();
}

void PulseAudioEngine::onRead(pa_stream* stream, std::size_t, void* self) {
  auto* engine = static_cast<PulseAudioEngine*>(self);
  const std::size_t frameBytes = engine->spec_.channels * sizeof(float);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Zero bytes means that the buffer is empty, and then there is no fragment to drop.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    if (!data) {
      // A hole in the stream: the time passed, so it counts as silence.
      engine->deliverSilence(bytes / frameBytes);
    } else {
      const auto* in = static_cast<const std::uint8_t*>(data);
      std::vector<std::uint8_t>& partial = engine->partialFrame_;
      // Completes a frame split between fragments. With 8-byte frames, a fragment of 20 bytes
      // yields two frames and leaves 4 bytes in partial; the next one, of 12 bytes, first gives 4
      // to finish that frame and then holds one more.
      if (!partial.empty()) {
        const std::size_t need = std::min(frameBytes - partial.size(), bytes);
        partial.insert(partial.end(), in, in + need);
        in += need;
        bytes -= need;
        if (partial.size() == frameBytes) {
          engine->consume(reinterpret_cast<const float*>(partial.data()), 1);
          partial.clear();
        }
      }
      const std::size_t whole = bytes / frameBytes;
      if (whole > 0) {
        // The server hands out float-aligned fragments; copy to be safe about alignment.
        std::vector<float> frames(whole * (frameBytes / sizeof(float)));
        std::memcpy(frames.data(), in, whole * frameBytes);
        engine->consume(frames.data(), whole);
      }
      partial.insert(partial.end(), in + whole * frameBytes, in + bytes);
    }
    // data points into the stream's buffer and is valid only until this call; without it the next
    // peek would return the same fragment.
    pa_stream_drop(stream);
  }
}

// filled_ carries over between calls, so blocks need not line up with fragments. With blocks of
// 1024 and two calls of 700 frames, the second call delivers after 324 frames and leaves filled_
// at 376.
void PulseAudioEngine::consume(const float* frames, std::size_t frameCount) {
  if (!tap_ || !block_) return;
  const std::uint32_t channels = spec_.channels;
  float* const* planes = block_->floatChannelData();
  for (std::size_t i = 0; i < frameCount; ++i) {
    for (std::uint32_t c = 0; c < channels; ++c) planes[c][filled_] = frames[i * channels + c];
    if (++filled_ == bufferSize_) {
      block_->setFrameLength(bufferSize_);
      tap_(*block_);
      filled_ = 0;
    }
  }
}

void PulseAudioEngine::deliverSilence(std::size_t frameCount) {
  std::vector<float> silence(spec_.channels, 0.0f);
  for (std::size_t i = 0; i < frameCount; ++i) consume(silence.data(), 1);
}

}  // namespace quorvel
