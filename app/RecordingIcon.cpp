/*
 * Maps the kind of a recording state to a symbol name. The switch has no default case, so a kind
 * outside the listed ones ends in an empty string.
 */
#include "app/RecordingIcon.h"

namespace quorvel {

QString recordingIcon(const RecordingState& state) {
  switch (state.kind()) {
    case RecordingState::Kind::loadingModel:
      return QStringLiteral("arrow.down.circle");
    case RecordingState::Kind::idle:
      return QStringLiteral("waveform");
    case RecordingState::Kind::recording:
      return QStringLiteral("mic.fill");
    case RecordingState::Kind::processing:
      return QStringLiteral("sparkles");
    case RecordingState::Kind::error:
      return QStringLiteral("exclamationmark.triangle");
  }
  return {};
}

}  // namespace quorvel
