// Transcribes an audio file and lists where in it someone speaks.
//
//   transcribe <audio file>
//
// The recogniser and voice activity models are fetched into the model cache
// ($XDG_DATA_HOME/Tessaphon/Models) on first use and loaded from there afterwards.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <vector>

#include "platform/base/TextFormat.h"
#include "speech/ASR/AsrManager.h"
#include "speech/ASR/AsrModels.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/VAD/VadManager.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <audio file>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path file = argv[1];
  try {
    // Batch recognition: any audio file (WAV, FLAC, MP3, M4A, Opus, a video), at least 1 s long.
    tessaphon::AsrManager recognizer(tessaphon::ASRConfig::defaults());
    recognizer.initialize(tessaphon::AsrModels::downloadAndLoad());
    const tessaphon::ASRResult result = recognizer.transcribe(file, tessaphon::AudioSource::system);
    std::printf("text: %s\n", result.text.c_str());

    // Voice activity: speech segments of the same audio, as 16 kHz mono samples.
    const std::vector<float> samples = tessaphon::AudioConverter().resampleAudioFile(file);
    tessaphon::VadManager vad(tessaphon::VadConfig::defaults());
    for (const tessaphon::VadSegment& segment :
         vad.segmentSpeech(samples, tessaphon::VadSegmentationConfig::defaults())) {
      std::printf("speech: %s s to %s s\n", tessaphon::text::fixed(segment.startTime, 2).c_str(),
                  tessaphon::text::fixed(segment.endTime, 2).c_str());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "transcribe: %s\n", error.what());
    return 1;
  }
  return 0;
}
