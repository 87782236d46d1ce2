#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvel {

// Writes one diagnostic line to standard output: the text and a line feed, flushed at once and
// never interleaved with another thread's line. Standard output is fully buffered when it is a
// pipe, and the app's lines are read by scripts while it runs.
void writeLine(std::string_view line);

// Replaces where lines go (an empty function restores standard output). Tests collect lines.
using LineSink = std::function<void(const std::string& line)>;
void setLineSink(LineSink sink);

}  // namespace quorvel
