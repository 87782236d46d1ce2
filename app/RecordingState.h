#pragma once

#include <string>

namespace quorvel {

// The state of the dictation cycle. Cases are told apart by `kind`; there is deliberately no
// equality: two errors with the same message are not "the same state" in any useful sense.
class RecordingState {
 public:
  enum class Kind { loadingModel, idle, recording, processing, error };

  static RecordingState loadingModel() { return RecordingState(Kind::loadingModel, {}); }
  static RecordingState idle() { return RecordingState(Kind::idle, {}); }
  static RecordingState recording() { return RecordingState(Kind::recording, {}); }
  static RecordingState processing() { return RecordingState(Kind::processing, {}); }
  static RecordingState error(std::string message) {
    return RecordingState(Kind::error, std::move(message));
  }

  Kind kind() const { return kind_; }
  // The error's message; empty for the other cases.
  const std::string& message() const { return message_; }

  // The panel's two tests.
  bool isRecording() const { return kind_ == Kind::recording; }
  bool isProcessing() const { return kind_ == Kind::processing; }

  // The textual form written by the toggle line: the case name, and for an error
  // `error("<message>")` with the message quoted and escaped as a string literal.
  std::string description() const;

 private:
  RecordingState(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace quorvel
