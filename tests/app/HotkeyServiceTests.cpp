/*
 * Drives HotkeyService, PasteService and AsrService through fakes and checks what reaches those
 * fakes and the log. A key press enters through FakeMonitors, is compared with the registered key
 * and mask, and on a match queues a trigger on ManualExecutor, so the trigger count moves when
 * runAll() is called and not before. The paste tests read the ordered clipboard calls and the
 * posted key events, and the speech tests watch when a recogniser is prepared. LineCapture::take()
 * also empties the capture, so lines written during setup have to be taken before the ones under
 * test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/HotkeyService.h"
#include "app/KeyCodes.h"
#include "tests/app/AppTestSupport.h"

namespace quorvel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace quorvel::keys;

// The service is built from monitors and mainQueue, so both are declared before it: members are
// constructed in declaration order and destroyed in reverse. The counter already holds 0 when the
// constructor body installs the callback.
class HotkeyServiceTest : public ::testing::Test {
 protected:
  HotkeyServiceTest() : service(monitors, mainQueue) {
    service.onTrigger = [this] { ++triggers; };
  }

  LineCapture lines;
  FakeMonitors monitors;
  ManualExecutor mainQueue;
  HotkeyService service;
  int triggers = 0;
};

TEST_F(HotkeyServiceTest, MatchesTheExactMaskWhateverTheLockKeys) {
  // 4352 is 0x1100, which is control (0x1000) plus command (0x100). The lines that registering
  // writes are dropped next, or they would appear in the first case's output.
  service.registerHotkey(1, 4352);
  lines.take();
  struct Case {
    KeyEvent event;
    bool matches;
  };
  const std::vector<Case> cases = {
      {{1, flagControl | flagCommand}, true},
      {{1, flagControl | flagCommand | flagCapsLock}, true},
      {{1, flagControl | flagCommand | flagFunction | flagNumericPad | flagHelp}, true},
      {{1, flagControl | flagCommand | flagShift}, false},
      {{1, flagCommand}, false},
      {{1, flagControl | flagOption}, false},
      {{2, flagControl | flagCommand}, false},
  };
  for (const Case& c : cases) {
    // The local press reports whether the service swallowed the event. The global press gives no
    // such answer here, so its outcome is judged by the log lines alone.
    EXPECT_EQ(monitors.pressLocal(c.event), c.matches) << c.event.modifierFlags;
    monitors.pressGlobal(c.event);
    const auto out = lines.take();
    if (c.matches) {
      // Two identical pairs are expected, one from the local press and one from the global press.
      // The logged modifiers stay 4352 even with Caps Lock or the function flag set, because the
      // reduced mask is written and not the raw event flags.
      EXPECT_THAT(out, ElementsAre("HotkeyService: [EVENT] KeyCode: 1, Modifiers: 4352 (Target: "
                                   "1/4352)",
                                   "HotkeyService: [MATCH] Triggering Action!",
                                   "HotkeyService: [EVENT] KeyCode: 1, Modifiers: 4352 (Target: "
                                   "1/4352)",
                                   "HotkeyService: [MATCH] Triggering Action!"));
    } else {
      EXPECT_THAT(out, IsEmpty());  // other key-downs are never written
    }
  }
  EXPECT_EQ(triggers, 0);  // only from the main queue
  mainQueue.runAll();
  // Three matching cases, each pressed locally and globally, give 3 x 2 = 6 queued triggers.
  EXPECT_EQ(triggers, 6);
}

// Auto-repeat events must neither trigger nor log, yet they still have to be swallowed when the
// app's own window has the focus. Both delivery paths run the same sequence so that they cannot
// drift apart.
TEST_F(HotkeyServiceTest, AHeldShortcutTriggersOnceAndTheNextPressAgain) {
  service.registerHotkey(1, 4352);
  lines.take();
  const KeyEvent press{1, flagControl | flagCommand};
  KeyEvent repeat = press;
  repeat.isRepeat = true;
  const std::string event = "HotkeyService: [EVENT] KeyCode: 1, Modifiers: 4352 (Target: 1/4352)";
  const std::string match = "HotkeyService: [MATCH] Triggering Action!";
  struct Path {
    const char* name;
    std::function<void(const KeyEvent&)> press;
  };
  const Path paths[] = {
      {"another application has the focus", [&](const KeyEvent& e) { monitors.pressGlobal(e); }},
      {"the app's own window has the focus",
       [&](const KeyEvent& e) {
         // The repeats are the shortcut's key too: the window's controls see none of them.
         EXPECT_TRUE(monitors.pressLocal(e));
       }},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    // The counter is shared by both paths, so it restarts here. Within a path it keeps counting: 1
    // after the held press, 2 after the second one.
    triggers = 0;
    path.press(press);
    for (int i = 0; i < 20; ++i) path.press(repeat);
    mainQueue.runAll();
    EXPECT_EQ(triggers, 1);
    EXPECT_THAT(lines.take(), ElementsAre(event, match));
    // Released, then pressed again.
    path.press(press);
    // The fresh press is the one that counts. No key-up event is delivered in between, so an event
    // with isRepeat unset is what marks a new press.
    path.press(repeat);
    mainQueue.runAll();
    EXPECT_EQ(triggers, 2);
    EXPECT_THAT(lines.take(), ElementsAre(event, match));
  }
  // A held key that is not the shortcut passes on untouched, repeats included.
  EXPECT_FALSE(monitors.pressLocal(KeyEvent{2, flagControl | flagCommand, true}));
}

// Zero means "no modifiers held", not "any modifiers": the bare key 49 matches, and the same key
// with Shift is passed on.
TEST_F(HotkeyServiceTest, AMaskOfZeroMakesTheBareKeyTheShortcut) {
  service.registerHotkey(49, 0);
  EXPECT_TRUE(monitors.pressLocal(KeyEvent{49, 0}));
  EXPECT_FALSE(monitors.pressLocal(KeyEvent{49, flagShift}));
  mainQueue.runAll();
  EXPECT_EQ(triggers, 1);
}

// Each registration first removes the monitors, then logs the target, then installs a new pair.
// The removal line is written even the first time, when nothing was installed yet.
TEST_F(HotkeyServiceTest, RegisteringAgainLeavesOnePairOfMonitors) {
  service.registerHotkey(1, 4352);
  service.registerHotkey(1, 4352);
  EXPECT_THAT(lines.take(),
              ElementsAre("HotkeyService: [SYSTEM] Monitors removed.",
                          "HotkeyService: [CONFIG] Targeting KeyCode: 1, Modifiers: 4352",
                          "HotkeyService: [SYSTEM] Monitors installed. If you don't see [EVENT] "
                          "logs below, Accessibility is NOT enabled.",
                          "HotkeyService: [SYSTEM] Monitors removed.",
                          "HotkeyService: [CONFIG] Targeting KeyCode: 1, Modifiers: 4352",
                          "HotkeyService: [SYSTEM] Monitors installed. If you don't see [EVENT] "
                          "logs below, Accessibility is NOT enabled."));
  EXPECT_EQ(monitors.globals.size(), 1u);
  EXPECT_EQ(monitors.locals.size(), 1u);
  service.unregisterHotkey();
  EXPECT_TRUE(monitors.globals.empty());
  EXPECT_TRUE(monitors.locals.empty());
  EXPECT_THAT(lines.take(), ElementsAre("HotkeyService: [SYSTEM] Monitors removed."));
}

// The press queues a trigger while the service is alive, and the inner scope then destroys it
// before the queue runs. Destruction must also take the monitors away. The counter lives outside
// the scope, so a trigger that still ran would be counted.
TEST(HotkeyServiceLifetimeTest, AQueuedTriggerOfAServiceThatIsGoneDoesNothing) {
  LineCapture lines;
  FakeMonitors monitors;
  ManualExecutor mainQueue;
  int triggers = 0;
  {
    HotkeyService service(monitors, mainQueue);
    service.onTrigger = [&] { ++triggers; };
    service.registerHotkey(1, 4352);
    monitors.pressGlobal(KeyEvent{1, flagControl | flagCommand});
  }
  EXPECT_TRUE(monitors.globals.empty());
  mainQueue.runAll();
  EXPECT_EQ(triggers, 0);
}

TEST(PasteServiceTest, PutsTheTextOnTheClipboardThenTypesThePasteShortcut) {
  FakePasteboard pasteboard;
  pasteboard.contents = "earlier";
  FakeKeyboard keyboard;
  PasteService service(pasteboard, keyboard);
  // The text mixes a line break with two-byte and three-byte UTF-8 characters, which must arrive
  // byte for byte. A hex escape takes in as many hex digits as follow it, so editing the letters
  // after one can change the bytes.
  const std::string text = "h\xc3\xa9llo\nw\xc3\xb6rld \xe4\xbd\xa0\xe5\xa5\xbd";
  service.paste(text);
  EXPECT_THAT(pasteboard.calls, ElementsAre("clear", "set:" + text));
  EXPECT_EQ(pasteboard.contents, text);
  ASSERT_EQ(keyboard.posted.size(), 2u);
  EXPECT_TRUE(keyboard.posted[0].keyDown);
  EXPECT_FALSE(keyboard.posted[1].keyDown);
  EXPECT_EQ(keyboard.posted[0].flags, flagCommand);
  EXPECT_EQ(keyboard.posted[1].flags, flagCommand);

  FakeKeyboard noKeys;
  // With a keyboard that cannot make events, the text still has to reach the clipboard, and
  // nothing is posted.
  noKeys.canMake = false;
  PasteService withoutKeys(pasteboard, noKeys);
  withoutKeys.paste("x");
  EXPECT_EQ(pasteboard.contents, "x");
  EXPECT_TRUE(noKeys.posted.empty());
}

// The focused window's class decides the key, the flags and whether the text is also put in the
// primary selection. Shift+Insert in xterm pastes that selection and not the clipboard, hence the
// extra call for those rows.
TEST(PasteServiceTest, TypesThePasteKeyTheFocusedWindowUnderstands) {
  struct Case {
    const char* name;
    std::optional<WindowClass> focused;
    std::uint16_t key;
    std::uint64_t flags;
    bool primary;
  };
  // Despite its name, this value is made of flagCommand and flagShift; flagControl is not part of
  // it.
  const std::uint64_t controlShift = flagCommand | flagShift;
  const Case cases[] = {
      {"nothing focused", std::nullopt, keyV, flagCommand, false},
      {"a text editor", WindowClass{"gedit", "Gedit"}, keyV, flagCommand, false},
      {"xterm", WindowClass{"xterm", "XTerm"}, keyInsert, flagShift, true},
      {"rxvt-unicode", WindowClass{"urxvt", "URxvt"}, keyInsert, flagShift, true},
      {"GNOME Terminal", WindowClass{"gnome-terminal-server", "Gnome-terminal"}, keyV, controlShift,
       false},
      {"Konsole", WindowClass{"konsole", "konsole"}, keyV, controlShift, false},
      {"xfce4-terminal", WindowClass{"xfce4-terminal", "Xfce4-terminal"}, keyV, controlShift,
       false},
      {"kitty, known by its instance", WindowClass{"kitty", ""}, keyV, controlShift, false},
      {"a name that only contains 'term'", WindowClass{"thermometer", "Thermometer"}, keyV,
       flagCommand, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePasteboard pasteboard;
    FakeKeyboard keyboard;
    FakeFocus focus;
    focus.focused = c.focused;
    PasteService service(pasteboard, keyboard, &focus);
    service.paste("ls -l");
    std::vector<std::string> expected{"clear", "set:ls -l"};
    // The primary selection is filled after the clipboard, and the comparison below checks that
    // order too.
    if (c.primary) expected.push_back("primary:ls -l");
    EXPECT_EQ(pasteboard.calls, expected);
    ASSERT_EQ(keyboard.posted.size(), 2u);
    // The key-down and the key-up must carry the same key and flags.
    for (const SyntheticKeyEvent& event : keyboard.posted) {
      EXPECT_EQ(event.virtualKey, c.key);
      EXPECT_EQ(event.flags, c.flags);
    }
    EXPECT_TRUE(keyboard.posted[0].keyDown);
    EXPECT_FALSE(keyboard.posted[1].keyDown);
  }
}

// The first preparation fails and leaves the service unprepared, so transcribe() prepares again by
// itself. The second transcription reuses that recogniser, which makes 2 preparations: one failed
// and one good.
TEST(AsrServiceTest, PreparesOnceAndRetriesAfterAFailure) {
  FakeRecognition recognition;
  recognition.failuresToCome = 1;
  AsrService service(recognition.preparer());
  EXPECT_THROW(service.setup(), std::runtime_error);
  EXPECT_FALSE(service.isPrepared());
  EXPECT_EQ(service.transcribe({0.5f}), "hello world");
  EXPECT_TRUE(service.isPrepared());
  EXPECT_EQ(service.transcribe({0.5f}), "hello world");
  EXPECT_EQ(recognition.preparations, 2);
}

// A null recogniser counts as a failed preparation and is reported as an error of the service's
// own, before the empty audio matters.
TEST(AsrServiceTest, APreparerThatGivesNoRecogniserIsReported) {
  AsrService service([]() -> std::unique_ptr<SpeechRecognizer> { return nullptr; });
  try {
    service.transcribe({});
    FAIL() << "expected a failure";
  } catch (const tessaphon::PlatformError& error) {
    EXPECT_EQ(error.domain(), "AsrService");
    EXPECT_EQ(error.code(), 1);
    EXPECT_STREQ(error.what(), "Failed to initialize ASR");
  }
}

}  // namespace
}  // namespace quorvel::testing
