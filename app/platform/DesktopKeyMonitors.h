#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <functional>
#include <map>
#include <memory>

#include "app/KeyEventMonitors.h"
#include "app/platform/X11HotkeyGrabber.h"
#include "app/platform/XkbKeymap.h"

namespace quorvel {

// The key monitors on an X11 desktop: global monitors are passive grabs of their shortcut
// (X11HotkeyGrabber), local monitors an event filter on the application's windows. A grabbed
// press never reaches any window, ours included: while one of the app's windows has the focus
// it goes to the local monitors instead, as that window's key event would have.
//
// While a grabbed key is held, the keyboard belongs to the grab, and X tells the focused window
// that it lost the focus "for a grab", then got it back. That is no change of window: the app's
// windows are not told (the panel, which closes like a menu when it loses the focus, stays open
// while the shortcut is held in it).
class DesktopKeyMonitors final : public QObject,
                                 public QAbstractNativeEventFilter,
                                 public KeyEventMonitors {
  Q_OBJECT

 public:
  // Either may be null (no display): global monitors are then refused.
  DesktopKeyMonitors(X11HotkeyGrabber* grabber, const XkbKeymap* keymap, QObject* parent = nullptr);
  ~DesktopKeyMonitors() override;

  std::optional<MonitorToken> addGlobalKeyDownMonitor(
      std::uint32_t keyCode, std::uint32_t modifierMask,
      std::function<void(const KeyEvent&)> handler) override;
  std::optional<MonitorToken> addLocalKeyDownMonitor(
      std::function<EventDelivery(const KeyEvent&)> handler) override;
  void removeMonitor(MonitorToken token) override;
  std::string globalMonitorRefusal() const override { return refusal_; }

  // The key event of an X keycode and state; absent for a modifier key on its own (on the
  // original platform that is a change of modifier flags, not a key-down).
  std::optional<KeyEvent> keyEvent(unsigned keycode, unsigned state, bool isRepeat = false) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  void deliverGlobal(MonitorToken token, unsigned keycode, unsigned state, bool isRepeat);
  // Shows the key to the local monitors, the newest first; true once one consumes it.
  bool deliverLocal(const KeyEvent& key);

  X11HotkeyGrabber* grabber_;
  const XkbKeymap* keymap_;
  X11ModifierLayout layout_;
  MonitorToken nextToken_ = 1;
  struct Global {
    std::uint64_t grabId;
    std::function<void(const KeyEvent&)> handler;
  };
  std::map<MonitorToken, Global> globals_;
  std::map<MonitorToken, std::function<EventDelivery(const KeyEvent&)>> locals_;
  bool filterInstalled_ = false;
  std::string refusal_;
};

}  // namespace quorvel
