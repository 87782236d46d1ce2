#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/Executor.h"
#include "app/KeyEventMonitors.h"

namespace quorvel {

// Makes one shortcut work everywhere: in other applications through a global monitor, in the
// app's own windows through a local one that consumes the key. Every press that matches calls
// `onTrigger` on the main queue, never from inside the monitor's handler; the key-downs the
// desktop repeats while the shortcut is held do not. Main thread only.
class HotkeyService {
 public:
  HotkeyService(KeyEventMonitors& monitors, Executor& mainQueue);
  ~HotkeyService();
  HotkeyService(const HotkeyService&) = delete;
  HotkeyService& operator=(const HotkeyService&) = delete;

  std::function<void()> onTrigger;

  // Why the shortcut does not work in other applications, absent while it does. Without a
  // global monitor the shortcut still works in the app's own windows.
  const std::optional<std::string>& shortcutProblem() const { return shortcutProblem_; }

  // Replaces what was registered before. Any pair is accepted, a mask of 0 included.
  void registerHotkey(std::uint32_t keyCode, std::uint32_t modifiers);
  void unregisterHotkey();

 private:
  KeyEventMonitors& monitors_;
  Executor& mainQueue_;
  std::optional<MonitorToken> globalMonitor_;
  std::optional<MonitorToken> localMonitor_;
  std::optional<std::string> shortcutProblem_;
  // Handlers and queued triggers hold this weakly, so a service that is gone is never called.
  std::shared_ptr<HotkeyService*> self_;
};

}  // namespace quorvel
