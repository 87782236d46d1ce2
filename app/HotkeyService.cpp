/*
 * Watches for one key and modifier pair through a global and a local monitor that share the same
 * matching code. A matching first press is not acted on inside the handler but posted to the main
 * queue, where onTrigger is called. Registering again removes the old monitors first, so two
 * shortcuts are never active together.
 */
#include "app/HotkeyService.h"

#include "app/StdoutLine.h"
#include "platform/base/TextFormat.h"

namespace quorvel {

namespace text = tessaphon::text;

HotkeyService::HotkeyService(KeyEventMonitors& monitors, Executor& mainQueue)
    : monitors_(monitors), mainQueue_(mainQueue), self_(std::make_shared<HotkeyService*>(this)) {}

HotkeyService::~HotkeyService() {
  // Dropped first, so triggers still waiting in the main queue find nothing to call.
  self_.reset();
  if (globalMonitor_) monitors_.removeMonitor(*globalMonitor_);
  if (localMonitor_) monitors_.removeMonitor(*localMonitor_);
}

void HotkeyService::registerHotkey(std::uint32_t keyCode, std::uint32_t modifiers) {
  unregisterHotkey();
  writeLine("HotkeyService: [CONFIG] Targeting KeyCode: " + text::integer(keyCode) +
            ", Modifiers: " + text::integer(modifiers));

  std::weak_ptr<HotkeyService*> weakSelf = self_;
  Executor* mainQueue = &mainQueue_;
  auto match = [weakSelf, mainQueue, keyCode, modifiers](const KeyEvent& event) {
    // The masks must be equal, not merely overlap. With target 0x1100, control and command match
    // even with Caps Lock on, as it has no mask bit; adding shift gives 0x1300 and the key is
    // delivered as usual.
    const std::uint32_t mask = keys::maskFromEventFlags(event.modifierFlags);
    if (event.keyCode != keyCode || mask != modifiers) return EventDelivery::deliver;
    // Holding the shortcut is one press: a toggle that fired on every repeat would end up on or
    // off depending on how long the keys were held. The repeat is still the shortcut's own key,
    // so it does not reach the app's windows either.
    if (event.isRepeat) return EventDelivery::consume;
    writeLine("HotkeyService: [EVENT] KeyCode: " + text::integer(event.keyCode) +
              ", Modifiers: " + text::integer(mask) + " (Target: " + text::integer(keyCode) + "/" +
              text::integer(modifiers) + ")");
    writeLine("HotkeyService: [MATCH] Triggering Action!");
    mainQueue->post([weakSelf] {
      std::shared_ptr<HotkeyService*> self = weakSelf.lock();
      // onTrigger is read when the job runs, so a handler set after registration is still used.
      if (self && (*self)->onTrigger) (*self)->onTrigger();
    });
    return EventDelivery::consume;
  };

  // The delivery answer is dropped here because a global monitor has no say in it; only the local
  // one returns it.
  globalMonitor_ = monitors_.addGlobalKeyDownMonitor(
      keyCode, modifiers, [match](const KeyEvent& event) { match(event); });
  localMonitor_ = monitors_.addLocalKeyDownMonitor(match);
  if (globalMonitor_) {
    shortcutProblem_.reset();
  } else {
    shortcutProblem_ = monitors_.globalMonitorRefusal();
  }
  writeLine(
      "HotkeyService: [SYSTEM] Monitors installed. If you don't see [EVENT] logs below, "
      "Accessibility is NOT enabled.");
}

void HotkeyService::unregisterHotkey() {
  if (globalMonitor_) monitors_.removeMonitor(*globalMonitor_);
  if (localMonitor_) monitors_.removeMonitor(*localMonitor_);
  globalMonitor_.reset();
  localMonitor_.reset();
  writeLine("HotkeyService: [SYSTEM] Monitors removed.");
}

}  // namespace quorvel
