#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {

// A prepared speech recogniser: 16 kHz mono samples in, text out.
class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  // Throws the recogniser's failures unchanged.
  virtual std::string transcribe(const std::vector<float>& samples) = 0;
};

// Builds and prepares a recogniser (model download and load included); throws the failure.
using RecognizerPreparer = std::function<std::unique_ptr<SpeechRecognizer>()>;

// The app's only door into the speech package. Prepares one recogniser and keeps it for the
// life of the app; a failed preparation leaves it unprepared, and the next transcription
// prepares it again. Used by one caller at a time (the recording state machine).
class AsrService {
 public:
  explicit AsrService(RecognizerPreparer prepare);

  // Prepares a recogniser and keeps it; on failure nothing is kept and the error is thrown.
  void setup();
  // Prepares first when unprepared; returns the recognised text, possibly empty.
  std::string transcribe(const std::vector<float>& audioBuffer);

  bool isPrepared() const { return manager_ != nullptr; }

 private:
  RecognizerPreparer prepare_;
  std::unique_ptr<SpeechRecognizer> manager_;
};

// The preparer over the package's batch recogniser: the default configuration, the version-3
// models fetched into the default cache when missing, the microphone decoder state.
RecognizerPreparer tessaphonRecognizerPreparer();

}  // namespace quorvel
