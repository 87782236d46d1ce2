#pragma once

#include <string_view>

namespace tessaphon {

// Writes "[Profiling] " + message + a line feed to standard error at once: the timing summary of
// the offline stages, readable without a log viewer.
void emitOfflineProfileLog(std::string_view message);

}  // namespace tessaphon
