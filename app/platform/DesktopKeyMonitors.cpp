/*
 * Turns X11 key presses into KeyEvents and hands them to registered handlers. A grabbed shortcut
 * arrives on the grabber's thread, is queued to this object's thread and reaches either its global
 * handler or, while one of the app's windows has the focus, the local monitors. Ordinary presses
 * in the app's windows come through the Qt event filter to the same local monitors. Both kinds of
 * monitor draw tokens from one counter, so a token names one monitor at most.
 */
#include "app/platform/DesktopKeyMonitors.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QWindow>
#include <vector>

#include <xcb/xcb.h>

namespace quorvel {

namespace {

bool isModifierKey(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
      return true;
    default:
      return false;
  }
}

}  // namespace

DesktopKeyMonitors::DesktopKeyMonitors(X11HotkeyGrabber* grabber, const XkbKeymap* keymap,
                                       QObject* parent)
    : QObject(parent), grabber_(grabber), keymap_(keymap) {
  if (grabber_) layout_ = grabber_->modifierLayout();
  // The native filter only hides focus changes caused by grabs, so it isn't needed without a
  // grabber.
  if (grabber_ && qApp) qApp->installNativeEventFilter(this);
}

DesktopKeyMonitors::~DesktopKeyMonitors() {
  if (qApp) qApp->removeNativeEventFilter(this);
  if (filterInstalled_ && qApp) qApp->removeEventFilter(this);
  if (grabber_) {
    for (const auto& [token, global] : globals_) grabber_->ungrab(global.grabId);
  }
}

// The result is absent only when there is no keymap. Modifier keys pressed alone are dropped
// earlier, in eventFilter.
std::optional<KeyEvent> DesktopKeyMonitors::keyEvent(unsigned keycode, unsigned state,
                                                     bool isRepeat) const {
  if (!keymap_) return std::nullopt;
  KeyEvent event;
  event.keyCode = keymap_->virtualKey(keycode);
  event.modifierFlags = layout_.eventFlags(state);
  event.isRepeat = isRepeat;
  return event;
}

std::optional<MonitorToken> DesktopKeyMonitors::addGlobalKeyDownMonitor(
    std::uint32_t keyCode, std::uint32_t modifierMask,
    std::function<void(const KeyEvent&)> handler) {
  if (!grabber_ || !keymap_) {
    refusal_ = "there is no X11 display";
    return std::nullopt;
  }
  const std::optional<std::uint32_t> keycode = keymap_->keycode(keyCode);
  if (!keycode) {
    refusal_ = "the key is not on this keyboard";
    return std::nullopt;
  }
  // The token is taken before the grab because the callback has to carry it. A refused grab just
  // leaves a gap in the numbering.
  const MonitorToken token = nextToken_++;
  QPointer<DesktopKeyMonitors> guard(this);
  const std::optional<std::uint64_t> grabId = grabber_->grab(
      *keycode, layout_.xModifiers(modifierMask),
      [guard, token](unsigned code, unsigned state, bool isRepeat) {
        // From the grabber's thread to the main thread, where the handlers live.
        QMetaObject::invokeMethod(
            guard.data(),
            [guard, token, code, state, isRepeat] {
              // The monitors may have been destroyed while the call was queued; guard is then null
              // and the press is dropped.
              if (guard) guard->deliverGlobal(token, code, state, isRepeat);
            },
            Qt::QueuedConnection);
      },
      &refusal_);
  if (!grabId) return std::nullopt;
  // When this runs on the object's own thread, a queued press can't be delivered before this entry
  // exists, since delivery waits for the event loop.
  globals_[token] = Global{*grabId, std::move(handler)};
  return token;
}

void DesktopKeyMonitors::deliverGlobal(MonitorToken token, unsigned keycode, unsigned state,
                                       bool isRepeat) {
  auto it = globals_.find(token);
  // The monitor may have been removed after the press was queued.
  if (it == globals_.end()) return;
  const std::optional<KeyEvent> event = keyEvent(keycode, state, isRepeat);
  if (!event) return;
  // Taken by the grab, the press never reached our focused window: it is that window's key all
  // the same (the panel recording a new shortcut must see the current one too).
  if (QGuiApplication::focusWindow()) {
    // The global handler is skipped even when no local monitor consumes the key.
    deliverLocal(*event);
    return;
  }
  // Called through a copy, because a handler that removes its own monitor would otherwise destroy
  // the function while it runs.
  auto handler = it->second.handler;
  handler(*event);
}

bool DesktopKeyMonitors::deliverLocal(const KeyEvent& key) {
  // A handler may add or remove monitors while it runs.
  std::vector<MonitorToken> tokens;
  // The map iterates in ascending order and each token goes in at the front, so tokens 1, 4, 6
  // become 6, 4, 1: newest first. A monitor added by a handler isn't in this list and waits for
  // the next key.
  for (const auto& [token, handler] : locals_) tokens.insert(tokens.begin(), token);
  for (MonitorToken token : tokens) {
    auto it = locals_.find(token);
    // An earlier handler in this round may have removed this one.
    if (it == locals_.end()) continue;
    auto handler = it->second;
    if (handler(key) == EventDelivery::consume) return true;
  }
  return false;
}

std::optional<MonitorToken> DesktopKeyMonitors::addLocalKeyDownMonitor(
    std::function<EventDelivery(const KeyEvent&)> handler) {
  if (!qApp) return std::nullopt;
  // The filter goes in with the first local monitor and stays until destruction. With no local
  // monitors left, eventFilter lets everything pass.
  if (!filterInstalled_) {
    qApp->installEventFilter(this);
    filterInstalled_ = true;
  }
  const MonitorToken token = nextToken_++;
  locals_[token] = std::move(handler);
  return token;
}

// The token may belong to either map, and an unknown one is ignored. The grab is released before
// its entry, which holds the grab id, is erased.
void DesktopKeyMonitors::removeMonitor(MonitorToken token) {
  if (auto it = globals_.find(token); it != globals_.end()) {
    if (grabber_) grabber_->ungrab(it->second.grabId);
    globals_.erase(it);
  }
  locals_.erase(token);
}

bool DesktopKeyMonitors::nativeEventFilter(const QByteArray& eventType, void* message,
                                           qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit marks events sent by another client, so it is masked off: 0x89 and 0x09 are both
  // focus-in.
  const std::uint8_t type = event->response_type & 0x7F;
  if (type != XCB_FOCUS_IN && type != XCB_FOCUS_OUT) return false;
  // Focus-in and focus-out events share one layout.
  const auto* focus = static_cast<const xcb_focus_in_event_t*>(message);
  // Returning true keeps the event from Qt. Focus changes with other modes still go through.
  return focus->mode == XCB_NOTIFY_MODE_GRAB || focus->mode == XCB_NOTIFY_MODE_UNGRAB;
}

bool DesktopKeyMonitors::eventFilter(QObject* watched, QEvent* event) {
  // A key event travels from the window to its items; the window sees each press once.
  if (event->type() != QEvent::KeyPress || !watched->isWindowType() || locals_.empty()) {
    return false;
  }
  auto* keyPress = static_cast<QKeyEvent*>(event);
  if (isModifierKey(keyPress->key())) return false;
  // On the xcb platform the native scan code is the X keycode, so these presses convert the same
  // way as grabbed ones.
  const std::optional<KeyEvent> key = keyEvent(
      keyPress->nativeScanCode(), keyPress->nativeModifiers(), keyPress->isAutoRepeat());
  return key && deliverLocal(*key);
}

}  // namespace quorvel
