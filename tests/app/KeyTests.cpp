#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>
#include <set>

#include "app/HotkeyService.h"
#include "app/KeyCodes.h"
#include "app/KeyNames.h"
#include "app/platform/DesktopKeyMonitors.h"
#include "app/platform/X11Modifiers.h"
#include "app/platform/XkbKeymap.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/TestSupport.h"

namespace quorvel::testing {
namespace {

using namespace quorvel::keys;

// The X modifier bits (X.h's macros clash with the test framework's names).
constexpr unsigned ShiftMask = 1u << 0, LockMask = 1u << 1, ControlMask = 1u << 2;
constexpr unsigned Mod1Mask = 1u << 3, Mod2Mask = 1u << 4, Mod3Mask = 1u << 5;
constexpr unsigned Mod4Mask = 1u << 6, Mod5Mask = 1u << 7;

// The four modifiers add up: 0x1000 + 0x800 + 0x200 + 0x100 = 0x1B00. The last row shows that
// lock, function, keypad and help flags and the low eight bits leave no trace in the mask.
TEST(KeyCodesTest, MaskFromEventFlags) {
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> cases = {
      {0, 0},
      {flagControl, 0x1000},
      {flagOption, 0x800},
      {flagShift, 0x200},
      {flagCommand, 0x100},
      {flagControl | flagCommand, 0x1100},
      {flagControl | flagOption | flagShift | flagCommand, 0x1B00},
      {flagCapsLock | flagFunction | flagNumericPad | flagHelp | 0xFF, 0},
  };
  for (const auto& [flags, mask] : cases) EXPECT_EQ(maskFromEventFlags(flags), mask) << flags;
}

// Walks the whole 16-bit range. A name used twice fails the insert, and a name that does not lead
// back to its code fails the reverse lookup.
TEST(KeyCodesTest, KeyPositionTableIsOneToOne) {
  std::set<std::string> names;
  int entries = 0;
  for (std::uint32_t code = 0; code < 0x10000; ++code) {
    const auto name = xkbKeyName(code);
    if (!name) continue;
    ++entries;
    EXPECT_TRUE(names.insert(std::string(*name)).second) << *name;
    EXPECT_EQ(virtualKeyForXkbName(*name), code);
  }
  // Without this bound an empty table would pass the loop unnoticed.
  EXPECT_GT(entries, 100);
  const std::vector<std::pair<std::uint32_t, std::string>> known = {
      {1, "AC02"}, {9, "AB04"},   {36, "RTRN"},  {48, "TAB"},   {49, "SPCE"}, {51, "BKSP"},
      {53, "ESC"}, {123, "LEFT"}, {124, "RGHT"}, {125, "DOWN"}, {126, "UP"}};
  for (const auto& [code, name] : known) EXPECT_EQ(xkbKeyName(code), name);
  EXPECT_FALSE(xkbKeyName(52).has_value());
  EXPECT_FALSE(virtualKeyForXkbName("PRSC").has_value());
}

TEST(X11ModifiersTest, TranslatesStatesAndMasks) {
  const X11ModifierLayout layout;  // Alt on Mod1, Super on Mod4, Num Lock on Mod2
  EXPECT_EQ(layout.eventFlags(ControlMask | Mod4Mask), flagControl | flagCommand);
  // The lock bits are followed through to the mask, so this holds whether or not eventFlags()
  // reports them as flags.
  EXPECT_EQ(maskFromEventFlags(layout.eventFlags(ControlMask | Mod4Mask | LockMask | Mod2Mask)),
            0x1100u);
  EXPECT_EQ(layout.eventFlags(ShiftMask | Mod1Mask), flagShift | flagOption);
  // Bits to which the layout gives no role yield no flags.
  EXPECT_EQ(layout.eventFlags(Mod3Mask | Mod5Mask), 0u);
  EXPECT_EQ(layout.xModifiers(0x1100), static_cast<unsigned>(ControlMask | Mod4Mask));
  EXPECT_EQ(layout.xModifiers(0x1B00),
            static_cast<unsigned>(ControlMask | Mod1Mask | ShiftMask | Mod4Mask));
  EXPECT_EQ(layout.xModifiers(0), 0u);
  EXPECT_EQ(layout.lockBits(), static_cast<unsigned>(LockMask | Mod2Mask));
}

class XkbKeymapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keymap = XkbKeymap::fromNames("us");
    // A skip in SetUp() also keeps the test body from running, so the tests of this fixture can
    // use keymap without a null check.
    if (!keymap) GTEST_SKIP() << "no XKB keyboard data (xkb-data) installed";
  }
  std::unique_ptr<XkbKeymap> keymap;
};

// Codes name places on the keyboard, not letters: 1 is position AC02, which has keycode 39. Each
// row is checked both ways.
TEST_F(XkbKeymapTest, VirtualKeysAreKeyPositions) {
  // evdev keycodes of a pc105 keyboard.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {1, 39},  {9, 55},    {53, 9},    {51, 22},   {48, 23},  {36, 36},
      {49, 65}, {126, 111}, {123, 113}, {124, 114}, {125, 116}};
  for (const auto& [virtualKey, keycode] : cases) {
    EXPECT_EQ(keymap->keycode(virtualKey), keycode) << virtualKey;
    EXPECT_EQ(keymap->virtualKey(keycode), virtualKey) << keycode;
  }
  // A key without a virtual key code of its own (Print) is stored by its keycode.
  EXPECT_EQ(keymap->virtualKey(107), rawKeycodeBase + 107);
  // Adding rawKeycodeBase keeps such a key apart from the ordinary codes and lets the keycode be
  // recovered. Keycode 3 is below 8, the lowest one X uses, so it gives nothing even in this form.
  EXPECT_EQ(keymap->keycode(rawKeycodeBase + 107), 107u);
  EXPECT_FALSE(keymap->keycode(52).has_value());
  EXPECT_FALSE(keymap->keycode(rawKeycodeBase + 3).has_value());
}

// A key that types nothing printable and has no fixed name falls back to "K" and its code. 70000
// must stay whole: cut to 16 bits it would become 4464.
TEST_F(XkbKeymapTest, KeyNamesFollowTheLayout) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {1, "S"},         {12, "Q"},       {18, "1"},       {27, "-"},
      {6, "Z"},         {36, "RETURN"},  {48, "TAB"},     {49, "SPACE"},
      {51, "DELETE"},   {53, "ESC"},     {123, "\u2190"}, {124, "\u2192"},
      {125, "\u2193"},  {126, "\u2191"}, {122, "K122"},  // F1 types nothing
      {117, "K117"},       // forward delete types only a control character
      {200, "K200"},       // no such key
      {70000, "K70000"}};  // beyond 16 bits
  for (const auto& [code, name] : cases) EXPECT_EQ(keyName(code, *keymap), name) << code;

  std::unique_ptr<XkbKeymap> german = XkbKeymap::fromNames("de");
  ASSERT_TRUE(german);
  EXPECT_EQ(keyName(6, *german), "Y");          // the key left of X is Y on a German keyboard
  // Upper-casing has to work beyond ASCII: these two bytes are a single UTF-8 letter.
  EXPECT_EQ(keyName(39, *german), "\xc3\x84");  // ä, upper-cased
}

TEST_F(XkbKeymapTest, DesktopKeyEventsCarryVirtualKeysAndFlags) {
  // Translating an event needs the keymap and no display, so a null display is enough here.
  DesktopKeyMonitors monitors(nullptr, keymap.get());
  const std::optional<KeyEvent> event = monitors.keyEvent(39, ControlMask | Mod4Mask | Mod2Mask);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->keyCode, 1);
  // Num Lock (Mod2) was part of the state but does not reach the mask, which leaves 0x1000 +
  // 0x100.
  EXPECT_EQ(maskFromEventFlags(event->modifierFlags), 0x1100u);
  EXPECT_EQ(monitors.keyEvent(65, Mod1Mask)->keyCode, 49);
  EXPECT_EQ(maskFromEventFlags(monitors.keyEvent(65, Mod1Mask)->modifierFlags), 0x800u);
  // Without a display there is nothing to grab.
  EXPECT_FALSE(monitors.addGlobalKeyDownMonitor(1, 0x1100, [](const KeyEvent&) {}));
}

// A key pressed in one of the app's windows reaches the local monitors with the desktop's repeat
// flag. The shortcut arrives this way whenever the grab does not take it (a modifier the grab
// leaves out is held): held down, it is still one press, and its repeats reach none of the
// window's controls.
TEST_F(XkbKeymapTest, AShortcutHeldInTheAppsWindowIsOnePress) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt would otherwise make a runtime folder of its own under /tmp.
  static const tessaphon::testing::TempDir runtime;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.path().string()));
  }
  static int argc = 1;
  static char name[] = "quorvel_key_tests";
  static char* argv[] = {name, nullptr};
  if (!QGuiApplication::instance()) new QGuiApplication(argc, argv);

  LineCapture lines;
  ManualExecutor mainQueue;
  DesktopKeyMonitors monitors(nullptr, keymap.get());
  HotkeyService service(monitors, mainQueue);
  int triggers = 0;
  service.onTrigger = [&] { ++triggers; };
  service.registerHotkey(1, 0x1100);  // Control+Super+S
  // The newest local monitor sees each key first; it only watches.
  std::vector<bool> repeats;
  ASSERT_TRUE(monitors.addLocalKeyDownMonitor([&](const KeyEvent& key) {
    repeats.push_back(key.isRepeat);
    return EventDelivery::deliver;
  }));

  QWindow window;
  const auto press = [&](int key, unsigned keycode, bool isRepeat) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::ControlModifier | Qt::MetaModifier, keycode, 0,
                    ControlMask | Mod4Mask, QString(), isRepeat);
    return QCoreApplication::sendEvent(&window, &event);
  };
  EXPECT_TRUE(press(Qt::Key_S, 39, false));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(press(Qt::Key_S, 39, true));
  mainQueue.runAll();
  EXPECT_EQ(triggers, 1);
  // Released, then pressed again.
  EXPECT_TRUE(press(Qt::Key_S, 39, false));
  EXPECT_TRUE(press(Qt::Key_S, 39, true));
  mainQueue.runAll();
  EXPECT_EQ(triggers, 2);
  // Another held key keeps its flag and is left to the window.
  press(Qt::Key_X, 53, false);
  press(Qt::Key_X, 53, true);

  std::vector<bool> expected(1, false);
  expected.insert(expected.end(), 20, true);
  expected.insert(expected.end(), {false, true, false, true});
  EXPECT_EQ(repeats, expected);
}

// Modifier symbols come in a fixed order, control, option, shift, command, followed by the key's
// name. With a mask of 0 the name stands alone.
TEST(KeyNamesTest, HotkeyStrings) {
  UsCharacters characters;
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> cases = {
      {1, 0x1100, "\u2303\u2318S"},
      {49, 0x1B00, "\u2303\u2325\u21E7\u2318SPACE"},
      {123, 0x100, "\u2318\u2190"},
      {126, 0, "\u2191"},
      {53, 0x200, "\u21E7ESC"},
      {0, 0, "A"},
      {1, 0x1100 | 0x1 | 0x80000, "\u2303\u2318S"},  // other bits are ignored
      {122, 0x800, "\u2325K122"},
  };
  for (const auto& [code, mask, shown] : cases) {
    EXPECT_EQ(hotkeyString(code, mask, characters), shown) << code << "/" << mask;
  }
}

}  // namespace
}  // namespace quorvel::testing
