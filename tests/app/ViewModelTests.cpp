/*
 * Drives the panel and onboarding view models over a real app state whose surroundings are fakes,
 * and checks what a view would read from them. Actions queue work that runs only when a test calls
 * settle or runs the main queue, so a test can look at the state in between, such as processing,
 * before letting it finish. Key events go in through the fake monitors. Results come back as
 * labels, change signals, stored settings, log lines and recorded window calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "app/KeyCodes.h"
#include "app/MenuBarViewModel.h"
#include "app/OnboardingViewModel.h"
#include "app/RecordingIcon.h"
#include "tests/app/AppTestSupport.h"

namespace quorvel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace quorvel::keys;

// The fakes are a base class, so tests use them by plain name and they outlive the panel, which is
// a member. The panel is built from a reference to the app, so it is made after the app and
// dropped before it.
class ViewModelTest : public ::testing::Test, protected FakeDesktop {
 protected:
  // QCoreApplication keeps references to argc and argv for its whole life, so both are static. An
  // instance that already exists is kept, as a process may hold only one.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "quorvel_view_model_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }

  void SetUp() override {
    makeApp();
    panel = std::make_unique<MenuBarViewModel>(*app, monitors, characters, windows);
  }
  // The panel goes first because it refers to the app. Queued work then runs while the app still
  // exists.
  void TearDown() override {
    panel.reset();
    settle();
    app.reset();
  }

  // Toggles recording and lets the work finish. Tests that need the moment in between call
  // toggleRecording themselves and settle later.
  void press() {
    app->toggleRecording();
    settle();
  }
  std::tuple<std::string, std::string, std::string> status() const {
    return {panel->statusText().toStdString(), panel->statusColor().toStdString(),
            panel->statusIcon().toStdString()};
  }

  std::unique_ptr<MenuBarViewModel> panel;
};

// Walks one app through loading, idle, recording, processing and error. The processing check sits
// between the toggle and the settle, since settling would already finish the transcription.
TEST_F(ViewModelTest, StatusFollowsTheState) {
  using Status = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(status(), Status("Downloading AI model...", "purple", "arrow.down.circle"));
  settle();
  EXPECT_EQ(status(), Status("Ready to record", "blue", "waveform"));
  EXPECT_FALSE(panel->isRecording());
  press();
  EXPECT_EQ(status(), Status("Recording your thoughts...", "red", "mic.fill"));
  EXPECT_TRUE(panel->isRecording());
  app->toggleRecording();
  EXPECT_EQ(status(), Status("Transcribing locally...", "orange", "ellipsis"));
  EXPECT_TRUE(panel->isProcessing());
  settle();  // nothing was captured: the recogniser's answer is scripted
  // Recording has worked once by now, so this also shows that authorization is looked at again on
  // a later start.
  permissions.microphone = MicrophoneAuthorization::denied;
  press();
  EXPECT_EQ(status(), Status("Failed to start recording: Microphone access not authorized", "gray",
                             "exclamationmark.triangle"));
}

TEST_F(ViewModelTest, AShortcutThatCannotBeGrabbedShowsWhyAndStillWorksInThePanel) {
  EXPECT_EQ(panel->shortcutProblem(), "");
  // The shortcut is grabbed while the app starts, so the refusal needs a new app, taken down in
  // the same order as in TearDown.
  panel.reset();
  settle();
  app.reset();
  monitors.refuseGlobal = "another application uses this shortcut";
  makeApp();
  panel = std::make_unique<MenuBarViewModel>(*app, monitors, characters, windows);
  settle();
  EXPECT_EQ(panel->shortcutProblem(),
            "Shortcut not active: another application uses this shortcut");
  EXPECT_EQ(panel->statusText(), "Ready to record");
  // The app's own windows still see the shortcut.
  EXPECT_TRUE(monitors.pressLocal(KeyEvent{1, flagControl | flagCommand}));
  settle();
  EXPECT_TRUE(app->state().isRecording());

  // A shortcut that can be grabbed clears the notice, and says so to the view.
  int changes = 0;
  QObject::connect(panel.get(), &MenuBarViewModel::shortcutProblemChanged, [&] { ++changes; });
  monitors.refuseGlobal.reset();
  // 4608 is 0x1200, control (4096) plus shift (512). With the refusal lifted, the update grabs the
  // new shortcut at once, without a restart.
  app->updateHotkey(40, 4608);
  EXPECT_EQ(panel->shortcutProblem(), "");
  EXPECT_EQ(changes, 1);
}

TEST(RecordingIconTest, TraySymbolByState) {
  // The tray has its own symbol for processing, sparkles, where the panel's status shows an
  // ellipsis. The error text has no influence on the icon.
  const std::vector<std::pair<RecordingState, QString>> cases = {
      {RecordingState::loadingModel(), "arrow.down.circle"},
      {RecordingState::idle(), "waveform"},
      {RecordingState::recording(), "mic.fill"},
      {RecordingState::processing(), "sparkles"},
      {RecordingState::error("anything"), "exclamationmark.triangle"},
  };
  for (const auto& [state, icon] : cases) EXPECT_EQ(recordingIcon(state), icon);
}

TEST_F(ViewModelTest, TranscriptSectionShowsWhileProcessingOrWithATranscript) {
  settle();
  EXPECT_FALSE(panel->showsTranscript());
  press();
  int changes = 0;
  QObject::connect(panel.get(), &MenuBarViewModel::transcriptChanged, [&] { ++changes; });
  app->toggleRecording();
  EXPECT_TRUE(panel->showsTranscript());
  EXPECT_EQ(panel->transcriptText(), "Processing audio...");
  settle();
  // The number of signals is left open; the view only needs to be told at least once.
  EXPECT_GT(changes, 0);
  EXPECT_TRUE(panel->showsTranscript());
  EXPECT_EQ(panel->transcriptText(), "hello world");
  press();
  app->toggleRecording();  // a second dictation: the earlier text is replaced while processing
  EXPECT_EQ(panel->transcriptText(), "Processing audio...");
  settle();
}

// Each captured key must reach the app, the settings, the label and the log alike. The monitor's
// return value tells whether the key was consumed (true) or passed on to the window (false).
TEST_F(ViewModelTest, CapturesTheNextKeyAsTheNewShortcut) {
  settle();
  panel->setupEventMonitor();
  EXPECT_EQ(panel->shortcutLabel(), "\u2303\u2318S");
  // Not capturing: every key passes through.
  EXPECT_FALSE(monitors.pressLocal(KeyEvent{0, flagShift}));

  // The event carries the platform's modifier flags, while the mask is the separate encoding that
  // is stored and logged.
  struct Case {
    KeyEvent event;
    std::uint32_t code;
    std::uint32_t mask;
    std::string shown;
  };
  // Option gives 2048, and control with shift gives 4096 + 512 = 0x1200. Caps lock and function
  // add nothing to the mask, so the last two cases store 0 and only command's 0x100.
  const std::vector<Case> cases = {
      {{49, flagOption}, 49, 2048, "\u2325SPACE"},
      {{53, flagControl | flagShift}, 53, 0x1200, "\u2303\u21E7ESC"},
      {{0, flagCapsLock}, 0, 0, "A"},
      {{126, flagCommand | flagFunction}, 126, 0x100, "\u2318\u2191"},
  };
  for (const Case& c : cases) {
    // A successful capture removes the panel's monitor, so every round has to install it again.
    panel->setupEventMonitor();
    panel->toggleHotkeyRecording();
    EXPECT_TRUE(panel->isRecordingHotkey());
    EXPECT_EQ(panel->shortcutLabel(), "Press keys...");
    // Empties the log, so that index 1 below is the second line written by this capture.
    lines.take();
    EXPECT_TRUE(monitors.pressLocal(c.event));  // consumed
    EXPECT_FALSE(panel->isRecordingHotkey());
    EXPECT_EQ(app->hotkeyCode(), c.code);
    EXPECT_EQ(app->hotkeyModifiers(), c.mask);
    EXPECT_EQ(settings.values().at("hotkeyCode"), c.code);
    EXPECT_EQ(settings.values().at("hotkeyModifiers"), c.mask);
    EXPECT_EQ(panel->shortcutLabel().toStdString(), c.shown);
    EXPECT_EQ(lines.take().at(1),
              "HotkeyService: [CONFIG] Targeting KeyCode: " + std::to_string(c.code) +
                  ", Modifiers: " + std::to_string(c.mask));
    // The panel's monitor is gone; only the hot key's own remains.
    EXPECT_EQ(monitors.locals.size(), 1u);
  }
}

TEST_F(ViewModelTest, ClosingThePanelEndsShortcutCapture) {
  settle();
  panel->setupEventMonitor();
  panel->toggleHotkeyRecording();
  ASSERT_TRUE(panel->isRecordingHotkey());
  panel->panelDidHide();
  EXPECT_FALSE(panel->isRecordingHotkey());
  EXPECT_EQ(panel->shortcutLabel(), "\u2303\u2318S");
  // A key typed later in another window of the app is an ordinary key, not a shortcut.
  EXPECT_FALSE(monitors.pressLocal(KeyEvent{12, flagCommand}));
  // Still the initial shortcut: key 1 with 4352, which is control (4096) plus command (256).
  EXPECT_EQ(app->hotkeyCode(), 1u);
  EXPECT_EQ(app->hotkeyModifiers(), 4352u);
  EXPECT_EQ(settings.writeCount(), 0);
}

TEST_F(ViewModelTest, ShowingThePanelReplacesItsMonitor) {
  settle();
  // The hot key keeps a local monitor in the same list, so the panel's is counted relative to it.
  const std::size_t hotkeyMonitors = monitors.locals.size();
  panel->setupEventMonitor();
  panel->setupEventMonitor();
  EXPECT_EQ(monitors.locals.size(), hotkeyMonitors + 1);
}

TEST_F(ViewModelTest, WithoutAMonitorCaptureCatchesNothingAndASecondClickLeavesIt) {
  settle();
  // Set after settling, when the hot key has its own monitor already, so only the panel's is
  // refused.
  monitors.refuseLocal = true;
  panel->setupEventMonitor();
  panel->toggleHotkeyRecording();
  // Capture mode is on here, yet the key passes through because no panel monitor is there to see
  // it.
  EXPECT_FALSE(monitors.pressLocal(KeyEvent{12, 0}));
  EXPECT_EQ(app->hotkeyCode(), 1u);
  panel->toggleHotkeyRecording();
  EXPECT_FALSE(panel->isRecordingHotkey());
}

TEST_F(ViewModelTest, ButtonsAndActivation) {
  settle();
  panel->openPermissions();  // also with every permission granted
  EXPECT_THAT(windows.calls, ElementsAre("open onboarding", "activate"));
  windows.calls.clear();

  // With nothing missing, activation opens no window, unlike the explicit button above.
  panel->applicationWillBecomeActive();
  EXPECT_THAT(windows.calls, IsEmpty());
  permissions.microphone = MicrophoneAuthorization::notDetermined;
  app->setHasCompletedOnboarding(true);  // activation ignores the flag
  panel->applicationWillBecomeActive();
  EXPECT_THAT(windows.calls, ElementsAre("open onboarding", "activate"));
  windows.calls.clear();

  panel->quit();
  EXPECT_THAT(windows.calls, ElementsAre("terminate"));
}

TEST_F(ViewModelTest, OnboardingFlagsFinishAndMicrophoneRequest) {
  settle();
  permissions.microphone = MicrophoneAuthorization::authorized;
  permissions.trusted = false;
  // Construction reads no permissions: the microphone is authorized already, yet its flag stays
  // false until contentShown.
  OnboardingViewModel onboarding(*app, permissions, mainQueue);
  EXPECT_FALSE(onboarding.micAuthorized());
  EXPECT_FALSE(onboarding.accessibilityAuthorized());
  onboarding.contentShown();
  EXPECT_TRUE(onboarding.micAuthorized());
  EXPECT_FALSE(onboarding.allReady());
  EXPECT_EQ(onboarding.finishLabel(), "Finish Setup");

  permissions.trusted = true;
  onboarding.checkPermissions();
  EXPECT_TRUE(onboarding.allReady());
  EXPECT_EQ(onboarding.finishLabel(), "Start Using Quorvel");

  permissions.microphone = MicrophoneAuthorization::denied;  // revoked while open
  onboarding.checkPermissions();
  EXPECT_FALSE(onboarding.allReady());

  onboarding.requestMic();
  ASSERT_EQ(permissions.requests.size(), 1u);
  permissions.requests[0](true);  // answered on the platform's thread
  EXPECT_FALSE(onboarding.micAuthorized());
  // The answer is handed over to the main queue, so the flag changes here and not inside the
  // callback.
  mainQueue.runAll();
  EXPECT_TRUE(onboarding.micAuthorized());

  // Compared with the earlier count, since prompts may have been made before this point.
  const int prompts = permissions.prompts;
  onboarding.openAccessibilitySettings();
  EXPECT_EQ(permissions.prompts, prompts + 1);

  bool dismissed = false;
  QObject::connect(&onboarding, &OnboardingViewModel::dismissRequested, [&] {
    dismissed = true;
    EXPECT_TRUE(app->hasCompletedOnboarding());  // stored before the window closes
  });
  // The connection is direct, so the lambda runs inside this call and sees the flag as it is at
  // the moment of dismissal.
  onboarding.completeSetup();
  EXPECT_TRUE(dismissed);
  EXPECT_EQ(settings.values().at("hasCompletedOnboarding"), true);
  onboarding.contentHidden();
}

}  // namespace
}  // namespace quorvel::testing
