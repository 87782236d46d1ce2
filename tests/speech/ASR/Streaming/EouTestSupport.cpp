/*
 * Supplies the recogniser tests with input and expected output. Synthetic tones are wrapped in
 * mono float buffers, the text pieces spell what a chunk should decode to, and the recorder and
 * log filters capture what the recogniser reported, for comparison afterwards.
 */
#include "tests/speech/ASR/Streaming/EouTestSupport.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tests/support/TestSupport.h"

namespace tessaphon::eoutest {

std::vector<float> signal(Level level, std::size_t count, double rate) {
  std::vector<float> samples(count, 0.0f);
  if (level == Level::silence) return samples;
  for (std::size_t i = 0; i < count; ++i) {
    // This is the sine value itself, not an angle; at 48000 Hz one period spans 32 samples.
    const double phase = std::sin(2.0 * std::numbers::pi * 1500.0 * static_cast<double>(i) / rate);
    switch (level) {
      case Level::medium:
        samples[i] = static_cast<float>(0.02 * phase);
        break;
      case Level::loud:
        samples[i] = static_cast<float>(0.3 * phase);
        break;
      default:
        // The remaining level becomes a full-scale square wave, with zero crossings counted as
        // positive.
        samples[i] = phase >= 0 ? 1.0f : -1.0f;
        break;
    }
  }
  return samples;
}

std::shared_ptr<audio::PcmBuffer> buffer(const std::vector<float>& samples, double rate) {
  const audio::AudioFormat format(audio::CommonFormat::pcmFormatFloat32, rate, 1, false);
  // Capacity is at least one frame even for an empty vector; the frame length set below is still
  // 0.
  auto pcm = std::make_shared<audio::PcmBuffer>(
      format, static_cast<std::uint32_t>(std::max<std::size_t>(samples.size(), 1)));
  std::copy(samples.begin(), samples.end(), pcm->floatChannelData()[0]);
  pcm->setFrameLength(static_cast<std::uint32_t>(samples.size()));
  return pcm;
}

std::filesystem::path modelFolder(StreamingChunkSize size) {
  return modelFolder(geometry(size).modelSubdirectory);
}

// Taking a plain name also reaches fixtures that match no chunk size, such as "missing_output".
std::filesystem::path modelFolder(const std::string& variant) {
  return testing::fixtureDir() / "eou" / variant;
}

std::string loudText(std::int64_t k) { return " c" + std::to_string(k) + "xy"; }
std::string mediumText(std::int64_t k) { return " c" + std::to_string(k) + "x"; }

// Only the leading space is dropped: " c0xy" and " c1xy" give "c0xy c1xy".
std::string joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const auto& p : pieces) text += p;
  const auto first = text.find_first_not_of(' ');
  // Without this check, empty input would make substr() throw std::out_of_range.
  return first == std::string::npos ? std::string() : text.substr(first);
}

// The callbacks capture this recorder, so it must stay in place and alive while they can still
// run.
void Recorder::attach(StreamingEouAsrManager& asr) {
  asr.setPartialCallback([this](const std::string& text) {
    std::lock_guard lock(mutex);
    partials.push_back(text);
  });
  asr.setEouCallback([this](const std::string& text) {
    std::lock_guard lock(mutex);
    utteranceEnds.push_back(text);
  });
}

std::vector<std::string> Recorder::partialTexts() {
  // Returns a copy made under the lock, so callers can compare it while callbacks continue.
  std::lock_guard lock(mutex);
  return partials;
}

std::vector<std::string> Recorder::eouTexts() {
  std::lock_guard lock(mutex);
  return utteranceEnds;
}

std::vector<std::string> eouLogMessages(const logging::RecordingBackend& log) {
  std::vector<std::string> messages;
  for (const auto& entry : log.entries()) {
    if (entry.category == "StreamingEOU") messages.push_back(entry.message);
  }
  return messages;
}

bool logged(const logging::RecordingBackend& log, const std::string& message) {
  const auto messages = eouLogMessages(log);
  // Matches the whole message, not a part of it.
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

}  // namespace tessaphon::eoutest
