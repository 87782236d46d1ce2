#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/AsrService.h"
#include "app/AudioActor.h"
#include "app/AudioEngine.h"
#include "app/Executor.h"
#include "app/KeyEventMonitors.h"
#include "app/KeyNames.h"
#include "app/PasteService.h"
#include "app/PermissionProbe.h"
#include "app/Settings.h"
#include "app/StdoutLine.h"
#include "app/WindowActions.h"

// Fakes of the desktop beneath the app's services, so that the real services and the state
// machine run in tests exactly as in the app.
namespace quorvel::testing {

// Jobs wait until the test runs them.
class ManualExecutor final : public Executor {
 public:
  void post(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  // Runs jobs (including ones posted meanwhile) until none is left; returns how many ran.
  int runAll() {
    int count = 0;
    while (runOne()) ++count;
    return count;
  }
  bool runOne() {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return false;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    return true;
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
};

// Collects the app's standard-output lines while it lives.
class LineCapture {
 public:
  LineCapture() {
    setLineSink([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LineCapture() { setLineSink({}); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class FakePermissions final : public PermissionProbe {
 public:
  MicrophoneAuthorization microphone = MicrophoneAuthorization::authorized;
  bool trusted = true;
  int microphoneReads = 0;
  int trustReads = 0;
  int prompts = 0;
  std::vector<std::function<void(bool)>> requests;

  MicrophoneAuthorization microphoneStatus() override {
    ++microphoneReads;
    return microphone;
  }
  bool isAccessibilityTrusted(bool prompt) override {
    ++trustReads;
    if (prompt) ++prompts;
    return trusted;
  }
  void requestMicrophoneAccess(std::function<void(bool)> completion) override {
    requests.push_back(std::move(completion));
  }
};

// The capture hardware: every engine the factory makes reports `format` and records what is
// done to it; the test delivers buffers through the installed tap.
class FakeAudioHardware {
 public:
  InputFormat format{48000.0, 2};
  std::optional<std::string> startError;   // thrown by start()
  std::optional<std::string> createError;  // thrown by the factory
  int enginesMade = 0;
  int tapsRemoved = 0;
  int stops = 0;
  std::uint32_t tapBufferSize = 0;

  AudioEngineFactory factory();
  // Delivers `frames` frames to the current tap: channel c of frame i is value(c, i).
  bool deliver(std::uint32_t frames,
               const std::function<float(std::uint32_t, std::uint32_t)>& value);

 private:
  friend class FakeAudioEngine;
  std::mutex mutex_;
  TapBlock tap_;
};

class FakePasteboard final : public Pasteboard {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> contents;
  void clearContents() override {
    calls.push_back("clear");
    contents.reset();
  }
  bool setString(const std::string& text) override {
    calls.push_back("set:" + text);
    contents = text;
    return true;
  }
  void setPrimarySelection(const std::string& text) override { calls.push_back("primary:" + text); }
};

class FakeFocus final : public FocusedWindowProbe {
 public:
  std::optional<WindowClass> focused;
  std::optional<WindowClass> focusedWindowClass() override { return focused; }
};

class FakeKeyboard final : public KeyboardEventPoster {
 public:
  bool canMake = true;
  std::vector<SyntheticKeyEvent> posted;
  std::optional<SyntheticKeyEvent> makeKeyEvent(std::uint16_t key, bool down) override {
    if (!canMake) return std::nullopt;
    SyntheticKeyEvent event;
    event.virtualKey = key;
    event.keyDown = down;
    event.flags = 0x20000;  // whatever the user holds must not leak into the paste
    return event;
  }
  void post(const SyntheticKeyEvent& event) override { posted.push_back(event); }
};

class FakeMonitors final : public KeyEventMonitors {
 public:
  struct Global {
    std::uint32_t keyCode;
    std::uint32_t mask;
    std::function<void(const KeyEvent&)> handler;
  };
  std::map<MonitorToken, Global> globals;
  std::map<MonitorToken, std::function<EventDelivery(const KeyEvent&)>> locals;
  bool refuseLocal = false;
  // Set: global monitors are refused for this reason.
  std::optional<std::string> refuseGlobal;
  int removed = 0;

  std::optional<MonitorToken> addGlobalKeyDownMonitor(
      std::uint32_t keyCode, std::uint32_t mask,
      std::function<void(const KeyEvent&)> handler) override {
    if (refuseGlobal) return std::nullopt;
    globals[next_] = Global{keyCode, mask, std::move(handler)};
    return next_++;
  }
  std::optional<MonitorToken> addLocalKeyDownMonitor(
      std::function<EventDelivery(const KeyEvent&)> handler) override {
    if (refuseLocal) return std::nullopt;
    locals[next_] = std::move(handler);
    return next_++;
  }
  std::string globalMonitorRefusal() const override { return refuseGlobal.value_or(""); }
  void removeMonitor(MonitorToken token) override {
    removed += static_cast<int>(globals.erase(token) + locals.erase(token));
  }

  // A key-down in another application: every global monitor observes it.
  void pressGlobal(KeyEvent event) {
    auto copy = globals;
    for (auto& [token, global] : copy) global.handler(event);
  }
  // A key-down in one of the app's windows: the newest local monitor first; true when consumed.
  bool pressLocal(KeyEvent event) {
    std::vector<MonitorToken> order;
    for (auto& [token, handler] : locals) order.insert(order.begin(), token);
    for (MonitorToken token : order) {
      auto it = locals.find(token);
      if (it == locals.end()) continue;
      auto handler = it->second;
      if (handler(event) == EventDelivery::consume) return true;
    }
    return false;
  }

 private:
  MonitorToken next_ = 1;
};

// What each key types on a US layout, for the handful of keys the tests name.
class UsCharacters final : public KeyCharacterSource {
 public:
  std::optional<std::string> charactersIgnoringModifiers(std::uint16_t key) override;
};

// A recogniser preparer whose outcomes the test scripts.
class FakeRecognition {
 public:
  int preparations = 0;
  int failuresToCome = 0;  // the next preparations that throw
  std::string preparationError = "no network";
  std::vector<std::vector<float>> transcribed;
  std::function<std::string(const std::vector<float>&)> answer = [](const std::vector<float>&) {
    return std::string("hello world");
  };
  RecognizerPreparer preparer();
};

class FakeWindows final : public WindowActions {
 public:
  std::vector<std::string> calls;
  void openOnboardingWindow() override { calls.push_back("open onboarding"); }
  void activateApplication() override { calls.push_back("activate"); }
  void terminateApplication() override { calls.push_back("terminate"); }
};

// Every fake above, and the app over them with its services wired as the app wires them. The
// app is made on request, so that a test can set the fakes up first; it goes before them.
struct FakeDesktop {
  // The capture actor gets `converters`; an empty factory means the standard one.
  void makeApp(tessaphon::audio::RateConverterFactory converters = {});
  // Runs every queued job, on both sides, until nothing is left.
  void settle();

  LineCapture lines;
  FakePermissions permissions;
  MemorySettingsStore settings;
  ManualExecutor mainQueue;
  ManualExecutor background;
  FakeAudioHardware audio;
  FakeRecognition recognition;
  FakePasteboard pasteboard;
  FakeKeyboard keyboard;
  FakeMonitors monitors;
  UsCharacters characters;
  FakeWindows windows;
  std::unique_ptr<AppState> app;
};

}  // namespace quorvel::testing
