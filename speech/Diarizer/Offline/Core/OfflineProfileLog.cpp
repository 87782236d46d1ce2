/*
 * Builds the whole line first and hands it to standard error in one write, then flushes it.
 */
#include "speech/Diarizer/Offline/Core/OfflineProfileLog.h"

#include <cstdio>
#include <string>

namespace tessaphon {

void emitOfflineProfileLog(std::string_view message) {
  std::string line = "[Profiling] ";
  line.append(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tessaphon
