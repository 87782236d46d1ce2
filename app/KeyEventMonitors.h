#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/KeyCodes.h"

namespace quorvel {

using MonitorToken = std::uint64_t;

// What a local monitor does with the event it was shown.
enum class EventDelivery { deliver, consume };

// The desktop's key-down monitors, called on the main thread.
//
// A global monitor sees key-downs of its shortcut wherever the focus is. On X11 a client sees
// other clients' keys only for the key combinations it grabs, so a global monitor is told the
// shortcut it is for; it then sees every key-down of that key and mask (with any lock keys), and
// takes them: no other application receives that combination, every other key and the same key
// with other modifiers reach the focused application as before. A local monitor sees every
// key-down sent to the app's own windows and decides whether the event is delivered.
class KeyEventMonitors {
 public:
  virtual ~KeyEventMonitors() = default;

  virtual std::optional<MonitorToken> addGlobalKeyDownMonitor(
      std::uint32_t keyCode, std::uint32_t modifierMask,
      std::function<void(const KeyEvent&)> handler) = 0;
  virtual std::optional<MonitorToken> addLocalKeyDownMonitor(
      std::function<EventDelivery(const KeyEvent&)> handler) = 0;
  virtual void removeMonitor(MonitorToken token) = 0;

  // Why the latest global monitor could not be added, for the user ("another application uses
  // this shortcut").
  virtual std::string globalMonitorRefusal() const { return "the desktop refused it"; }
};

}  // namespace quorvel
