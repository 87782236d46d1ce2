/*
 * Connects the scripted fakes to the interfaces the app's services use. The factories and
 * preparers made here are lambdas that capture the owning fake, and the engines and recognizers
 * they return hold a reference back to it, so what a test sets on the fake takes effect later and
 * what the app does is recorded there. The fakes must therefore outlive everything built from
 * them. FakeDesktop hands them to the real services, then drains the two job queues by hand.
 */
#include "tests/app/AppTestSupport.h"

#include "app/KeyCodes.h"
#include "platform/base/PlatformError.h"

namespace quorvel::testing {

class FakeAudioEngine final : public AudioEngine {
 public:
  explicit FakeAudioEngine(FakeAudioHardware& hardware) : hardware_(hardware) {}
  InputFormat inputFormat() override { return hardware_.format; }
  void installTap(std::uint32_t bufferSize, TapBlock block) override {
    std::lock_guard lock(hardware_.mutex_);
    hardware_.tapBufferSize = bufferSize;
    hardware_.tap_ = std::move(block);
  }
  void removeTap() override {
    std::lock_guard lock(hardware_.mutex_);
    hardware_.tap_ = nullptr;
    ++hardware_.tapsRemoved;
  }
  void prepare() override {}
  void start() override {
    if (hardware_.startError) {
      throw tessaphon::PlatformError("FakeAudio", 1, *hardware_.startError);
    }
  }
  void stop() override { ++hardware_.stops; }

 private:
  FakeAudioHardware& hardware_;
};

AudioEngineFactory FakeAudioHardware::factory() {
  return [this]() -> std::unique_ptr<AudioEngine> {
    // Throws before the count goes up, so enginesMade counts only engines that were really
    // created.
    if (createError) throw tessaphon::PlatformError("FakeAudio", 2, *createError);
    ++enginesMade;
    return std::make_unique<FakeAudioEngine>(*this);
  };
}

bool FakeAudioHardware::deliver(std::uint32_t frames,
                                const std::function<float(std::uint32_t, std::uint32_t)>& value) {
  // The lock is held while the tap runs, so the tap must not install or remove a tap on the same
  // thread: the mutex is not recursive.
  std::lock_guard lock(mutex_);
  if (!tap_) return false;
  const auto format =
      tessaphon::audio::AudioFormat(tessaphon::audio::CommonFormat::pcmFormatFloat32,
                                    this->format.sampleRate, this->format.channelCount, false);
  tessaphon::audio::PcmBuffer buffer(format, frames);
  buffer.setFrameLength(frames);
  for (std::uint32_t c = 0; c < this->format.channelCount; ++c) {
    for (std::uint32_t i = 0; i < frames; ++i) buffer.floatChannelData()[c][i] = value(c, i);
  }
  tap_(buffer);
  return true;
}

std::optional<std::string> UsCharacters::charactersIgnoringModifiers(std::uint16_t key) {
  switch (key) {
    case 0:
      return "a";
    case 1:
      return "s";
    case 9:
      return "v";
    case 12:
      return "q";
    case 18:
      return "1";
    case 27:
      return "-";
    case 122:
      return std::nullopt;  // F1 types nothing
    default:
      return std::nullopt;
  }
}

namespace {

class ScriptedRecognizer final : public SpeechRecognizer {
 public:
  explicit ScriptedRecognizer(FakeRecognition& owner) : owner_(owner) {}
  std::string transcribe(const std::vector<float>& samples) override {
    // Recorded before answering, so an answer that throws still leaves its input in the list.
    owner_.transcribed.push_back(samples);
    return owner_.answer(samples);
  }

 private:
  FakeRecognition& owner_;
};

}  // namespace

RecognizerPreparer FakeRecognition::preparer() {
  return [this]() -> std::unique_ptr<SpeechRecognizer> {
    // Failed attempts count too: with failuresToCome at 2, the third call is the first to succeed
    // and preparations is then 3.
    ++preparations;
    if (failuresToCome > 0) {
      --failuresToCome;
      throw std::runtime_error(preparationError);
    }
    return std::make_unique<ScriptedRecognizer>(*this);
  };
}

void FakeDesktop::makeApp(tessaphon::audio::RateConverterFactory converters) {
  AppServices services;
  services.audioService = std::make_unique<AudioCaptureService>(
      permissions, AudioActor::make(audio.factory(), std::move(converters)));
  services.asrService = std::make_unique<AsrService>(recognition.preparer());
  services.pasteService = std::make_unique<PasteService>(pasteboard, keyboard);
  services.hotkeyService = std::make_unique<HotkeyService>(monitors, mainQueue);
  app = std::make_unique<AppState>(std::move(services),
                                   AppEnvironment{permissions, settings, mainQueue, background});
}

void FakeDesktop::settle() {
  // The sum runs both queues in every pass, where a short-circuiting test could skip one. A job
  // may post to the other queue, so only a pass that ran nothing ends the loop; jobs that keep
  // reposting would never let it end.
  while (background.runAll() + mainQueue.runAll() > 0) {
  }
}

}  // namespace quorvel::testing
