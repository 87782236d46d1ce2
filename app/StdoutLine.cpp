/*
 * Sends diagnostic lines to stdout or to a replaceable sink, with one mutex guarding both the sink
 * and the output.
 */
#include "app/StdoutLine.h"

#include <cstdio>
#include <mutex>

namespace quorvel {

namespace {

std::mutex& lineMutex() {
  static std::mutex mutex;
  return mutex;
}

LineSink& lineSink() {
  static LineSink sink;
  return sink;
}

}  // namespace

void writeLine(std::string_view line) {
  std::lock_guard lock(lineMutex());
  if (lineSink()) {
    // The sink runs with the lock held, so it must not call writeLine or setLineSink itself.
    lineSink()(std::string(line));
    return;
  }
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void setLineSink(LineSink sink) {
  std::lock_guard lock(lineMutex());
  lineSink() = std::move(sink);
}

}  // namespace quorvel
