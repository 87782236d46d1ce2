/*
 * Turns AppState into the texts, colours and flags the panel binds to, and the panel's actions
 * into calls on AppState and WindowActions. Status, transcript and shortcut are read from AppState
 * on each call, so the forwarded signals are what make the view read them again. Capturing a new
 * shortcut needs two things at once: a key monitor, installed by setupEventMonitor, and the
 * isRecordingHotkey_ flag, set by toggleHotkeyRecording. The next key press then goes through
 * captureKey into AppState.
 */
#include "app/MenuBarViewModel.h"

#include "app/RecordingIcon.h"

namespace quorvel {

MenuBarViewModel::MenuBarViewModel(AppState& appState, KeyEventMonitors& monitors,
                                   KeyCharacterSource& characters, WindowActions& windows,
                                   QObject* parent)
    : QObject(parent),
      appState_(appState),
      monitors_(monitors),
      characters_(characters),
      windows_(windows) {
  connect(&appState_, &AppState::stateChanged, this, &MenuBarViewModel::stateChanged);
  // showsTranscript and transcriptText depend on isProcessing as well as on the stored transcript,
  // so a state change must announce them too.
  connect(&appState_, &AppState::stateChanged, this, &MenuBarViewModel::transcriptChanged);
  connect(&appState_, &AppState::lastTranscriptChanged, this, &MenuBarViewModel::transcriptChanged);
  for (auto signal : {&AppState::hotkeyCodeChanged, &AppState::hotkeyModifiersChanged}) {
    connect(&appState_, signal, this, &MenuBarViewModel::hotkeyChanged);
    connect(&appState_, signal, this, &MenuBarViewModel::shortcutLabelChanged);
  }
  connect(&appState_, &AppState::hotkeyProblemChanged, this,
          &MenuBarViewModel::shortcutProblemChanged);
}

// The monitor's callback holds this object's address, so it must be unregistered before the object
// goes.
MenuBarViewModel::~MenuBarViewModel() { removeMonitor(); }

QString MenuBarViewModel::shortcutProblem() const {
  const std::optional<std::string>& problem = appState_.hotkeyProblem();
  if (!problem) return {};
  return QStringLiteral("Shortcut not active: ") + QString::fromStdString(*problem);
}

QString MenuBarViewModel::statusText() const {
  const RecordingState& state = appState_.state();
  switch (state.kind()) {
    case RecordingState::Kind::loadingModel:
      return QStringLiteral("Downloading AI model...");
    case RecordingState::Kind::idle:
      return QStringLiteral("Ready to record");
    case RecordingState::Kind::recording:
      return QStringLiteral("Recording your thoughts...");
    case RecordingState::Kind::processing:
      return QStringLiteral("Transcribing locally...");
    case RecordingState::Kind::error:
      return QString::fromStdString(state.message());
  }
  return {};
}

QString MenuBarViewModel::statusColor() const {
  switch (appState_.state().kind()) {
    case RecordingState::Kind::loadingModel:
      return QStringLiteral("purple");
    case RecordingState::Kind::idle:
      return QStringLiteral("blue");
    case RecordingState::Kind::recording:
      return QStringLiteral("red");
    case RecordingState::Kind::processing:
      return QStringLiteral("orange");
    case RecordingState::Kind::error:
      return QStringLiteral("gray");
  }
  return {};
}

QString MenuBarViewModel::statusIcon() const {
  // The panel's badge uses the tray icon's symbols except while transcribing.
  const RecordingState& state = appState_.state();
  if (state.kind() == RecordingState::Kind::processing) return QStringLiteral("ellipsis");
  return recordingIcon(state);
}

bool MenuBarViewModel::showsTranscript() const {
  return !appState_.lastTranscript().empty() || isProcessing();
}

QString MenuBarViewModel::transcriptText() const {
  // Checked first, so an older transcript is hidden while a new one is being made.
  if (isProcessing()) return QStringLiteral("Processing audio...");
  return QString::fromStdString(appState_.lastTranscript());
}

QString MenuBarViewModel::hotkeyString() const {
  // The namespace is spelled out because the member of the same name hides the free function.
  return QString::fromStdString(
      quorvel::hotkeyString(appState_.hotkeyCode(), appState_.hotkeyModifiers(), characters_));
}

QString MenuBarViewModel::shortcutLabel() const {
  return isRecordingHotkey_ ? QStringLiteral("Press keys...") : hotkeyString();
}

void MenuBarViewModel::toggleHotkeyRecording() { setRecordingHotkey(!isRecordingHotkey_); }

void MenuBarViewModel::openPermissions() {
  // Open first: activateApplication picks the onboarding window when there is one, otherwise the
  // visible panel.
  windows_.openOnboardingWindow();
  windows_.activateApplication();
}

void MenuBarViewModel::quit() { windows_.terminateApplication(); }

void MenuBarViewModel::setupEventMonitor() {
  // Drop the old monitor before its token is overwritten; without the token it could not be
  // removed later.
  removeMonitor();
  localMonitor_ =
      monitors_.addLocalKeyDownMonitor([this](const KeyEvent& event) { return captureKey(event); });
}

// The monitor may stay registered: with the flag off, captureKey lets keys through.
void MenuBarViewModel::panelDidHide() { setRecordingHotkey(false); }

void MenuBarViewModel::applicationWillBecomeActive() {
  if (appState_.allPermissionsGranted()) return;
  windows_.openOnboardingWindow();
  windows_.activateApplication();
}

EventDelivery MenuBarViewModel::captureKey(const KeyEvent& event) {
  if (!isRecordingHotkey_) return EventDelivery::deliver;
  const std::uint32_t mask = keys::maskFromEventFlags(event.modifierFlags);
  appState_.updateHotkey(event.keyCode, mask);
  setRecordingHotkey(false);
  removeMonitor();
  return EventDelivery::consume;
}

void MenuBarViewModel::setRecordingHotkey(bool recording) {
  // Closing the panel calls this whether or not a capture is running; the early return keeps the
  // label from being announced for nothing.
  if (isRecordingHotkey_ == recording) return;
  isRecordingHotkey_ = recording;
  emit shortcutLabelChanged();
}

void MenuBarViewModel::removeMonitor() {
  // Clearing the token makes a repeated call do nothing, as when the destructor follows a finished
  // capture.
  if (localMonitor_) monitors_.removeMonitor(*localMonitor_);
  localMonitor_.reset();
}

}  // namespace quorvel
