#pragma once

#include <QObject>
#include <QString>
#include <optional>

#include "app/AppState.h"
#include "app/KeyEventMonitors.h"
#include "app/KeyNames.h"
#include "app/WindowActions.h"

namespace quorvel {

// What the menu-bar panel shows and does; the QML view only lays it out. Main thread only.
class MenuBarViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged)
  Q_PROPERTY(QString statusColor READ statusColor NOTIFY stateChanged)
  Q_PROPERTY(QString statusIcon READ statusIcon NOTIFY stateChanged)
  Q_PROPERTY(bool isRecording READ isRecording NOTIFY stateChanged)
  Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY stateChanged)
  Q_PROPERTY(bool showsTranscript READ showsTranscript NOTIFY transcriptChanged)
  Q_PROPERTY(QString transcriptText READ transcriptText NOTIFY transcriptChanged)
  Q_PROPERTY(QString hotkeyString READ hotkeyString NOTIFY hotkeyChanged)
  Q_PROPERTY(QString shortcutLabel READ shortcutLabel NOTIFY shortcutLabelChanged)
  Q_PROPERTY(bool isRecordingHotkey READ isRecordingHotkey NOTIFY shortcutLabelChanged)
  Q_PROPERTY(QString shortcutProblem READ shortcutProblem NOTIFY shortcutProblemChanged)

 public:
  MenuBarViewModel(AppState& appState, KeyEventMonitors& monitors, KeyCharacterSource& characters,
                   WindowActions& windows, QObject* parent = nullptr);
  ~MenuBarViewModel() override;

  // The status table: "Ready to record" in blue with "waveform", and so on. Colours are the
  // names of the standard palette ("purple", "blue", "red", "orange", "gray").
  QString statusText() const;
  QString statusColor() const;
  QString statusIcon() const;
  bool isRecording() const { return appState_.state().isRecording(); }
  bool isProcessing() const { return appState_.state().isProcessing(); }

  // The transcript section is shown when there is a transcript or one is being made.
  bool showsTranscript() const;
  QString transcriptText() const;

  QString hotkeyString() const;
  QString shortcutLabel() const;
  bool isRecordingHotkey() const { return isRecordingHotkey_; }
  // "Shortcut not active: " and why, while the shortcut does not work in other applications;
  // empty while it does.
  QString shortcutProblem() const;

  // The shortcut button: toggles waiting for a new shortcut.
  Q_INVOKABLE void toggleHotkeyRecording();
  // The Permissions button: opens the onboarding window and brings the app forward.
  Q_INVOKABLE void openPermissions();
  Q_INVOKABLE void quit();

  // Called each time the panel is shown: replaces the panel's key monitor.
  void setupEventMonitor();
  // Called when the panel closes: a capture in progress ends, so a key pressed later in some
  // other window of the app is not taken as the new shortcut.
  void panelDidHide();
  // Called whenever the app is about to become active.
  void applicationWillBecomeActive();

 signals:
  void stateChanged();
  void transcriptChanged();
  void hotkeyChanged();
  void shortcutLabelChanged();
  void shortcutProblemChanged();

 private:
  EventDelivery captureKey(const KeyEvent& event);
  void setRecordingHotkey(bool recording);
  void removeMonitor();

  AppState& appState_;
  KeyEventMonitors& monitors_;
  KeyCharacterSource& characters_;
  WindowActions& windows_;
  bool isRecordingHotkey_ = false;
  std::optional<MonitorToken> localMonitor_;
};

}  // namespace quorvel
