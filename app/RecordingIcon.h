#pragma once

#include <QString>

#include "app/RecordingState.h"

namespace quorvel {

// The symbol of the app's menu-bar (tray) icon by state. The panel's badge differs in one
// place: processing shows "sparkles" here and "ellipsis" in the badge.
QString recordingIcon(const RecordingState& state);

}  // namespace quorvel
