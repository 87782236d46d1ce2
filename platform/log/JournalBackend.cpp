/*
 * Sends log entries to journald as lists of "FIELD=value" items. The constructor checks once for
 * the socket, and write() drops an entry unless that check succeeded and the entry's type reaches
 * the minimum, which may change while entries are being written. Accepted entries are laid out by
 * fields(), with the type mapped to a syslog priority, and passed to sd_journal_sendv.
 */
#include "platform/log/JournalBackend.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <charconv>
#include <system_error>

namespace tessaphon::logging {
namespace {

std::string decimal(std::uint64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

JournalBackend::JournalBackend(const std::filesystem::path& socketPath) {
  std::error_code ec;
  // The error_code overload keeps exists() from throwing; a path that cannot be examined counts as
  // no journal.
  available_ = std::filesystem::exists(socketPath, ec) && !ec;
}

bool JournalBackend::isEnabled(LogType type) const {
  // Relaxed order is enough because the minimum guards no other data.
  return available_ && static_cast<int>(type) >= minimum_.load(std::memory_order_relaxed);
}

int JournalBackend::priority(LogType type) {
  switch (type) {
    case LogType::debug:
      return 7;
    case LogType::info:
      return 6;
    case LogType::defaultType:
      return 5;
    case LogType::error:
      return 3;
    case LogType::fault:
      return 2;
  }
  return 5;
}

std::vector<std::string> JournalBackend::fields(const LogEntry& entry) {
  std::vector<std::string> out;
  out.reserve(9);
  out.push_back("MESSAGE=" + entry.message);
  out.push_back("PRIORITY=" + decimal(static_cast<std::uint64_t>(priority(entry.type))));
  out.push_back("SYSLOG_IDENTIFIER=" + entry.subsystem);
  out.push_back("TESSAPHON_SUBSYSTEM=" + entry.subsystem);
  out.push_back("TESSAPHON_CATEGORY=" + entry.category);
  if (entry.signpost) {
    const SignpostRecord& mark = *entry.signpost;
    const bool begin = mark.phase == SignpostRecord::Phase::begin;
    out.push_back(std::string("TESSAPHON_SIGNPOST=") + (begin ? "begin" : "end"));
    out.push_back("TESSAPHON_SIGNPOST_NAME=" + mark.name);
    out.push_back("TESSAPHON_SIGNPOST_ID=" + decimal(mark.id));
    if (!begin) {
      // Whole microseconds are sent, so 1999 ns becomes 1. A negative count is clamped to 0, since
      // the cast to unsigned would turn it into a huge number.
      const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(mark.duration);
      out.push_back("TESSAPHON_SIGNPOST_DURATION_USEC=" +
                    decimal(static_cast<std::uint64_t>(usec.count() < 0 ? 0 : usec.count())));
    }
  }
  return out;
}

void JournalBackend::write(const LogEntry& entry) {
  if (!isEnabled(entry.type)) return;
  // Every field travels as its own iovec, so the message is data and never a format string;
  // sd_journal_sendv switches to the length-prefixed form for values with line feeds.
  const std::vector<std::string> items = fields(entry);
  // The iovecs only point into items, which therefore has to stay unchanged until the send
  // returns.
  std::vector<iovec> iov(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    iov[i].iov_base = const_cast<char*>(items[i].data());
    iov[i].iov_len = items[i].size();
  }
  // Logging never fails towards its caller; an entry journald refuses is dropped.
  (void)sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
}

}  // namespace tessaphon::logging
