#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/PcmBuffer.h"
#include "platform/log/RecordingBackend.h"
#include "speech/ASR/Streaming/StreamingEouAsrManager.h"

namespace tessaphon::eoutest {

// Loudness levels the scripted encoder tells apart (see tests/fixtures/eou_models.py): silence
// ends the utterance, a medium chunk gives two tokens and then the end of utterance, a loud one
// three tokens; a poison chunk right after a reset makes the joint model fail.
enum class Level { silence, medium, loud, poison };

// `count` samples at `rate` Hz: zeros, a 1.5 kHz tone of amplitude 0.02 or 0.3, or a full-scale
// 1.5 kHz square wave.
std::vector<float> signal(Level level, std::size_t count, double rate = 16000);

// A mono float32 buffer at `rate` Hz holding the samples.
std::shared_ptr<audio::PcmBuffer> buffer(const std::vector<float>& samples, double rate = 16000);

// The model folder of a chunk size (or of a named fixture variant).
std::filesystem::path modelFolder(StreamingChunkSize size);
std::filesystem::path modelFolder(const std::string& variant);

// The text the scripted models give chunk k: " c<k>xy" when loud, " c<k>x" when medium.
std::string loudText(std::int64_t k);
std::string mediumText(std::int64_t k);
// Pieces joined and trimmed, as the recogniser reports them.
std::string joined(const std::vector<std::string>& pieces);

// Everything the callbacks were given, in order.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> partials;
  std::vector<std::string> utteranceEnds;

  void attach(StreamingEouAsrManager& asr);
  std::vector<std::string> partialTexts();
  std::vector<std::string> eouTexts();
};

// The messages logged under "StreamingEOU", in order.
std::vector<std::string> eouLogMessages(const logging::RecordingBackend& log);
bool logged(const logging::RecordingBackend& log, const std::string& message);

}  // namespace tessaphon::eoutest
