// The end-of-utterance recogniser under input and callbacks that misbehave: callbacks that throw
// or call back in, NaN and infinite samples, and silence too long to hold.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "speech/ASR/Streaming/StreamingEouAsrManager.h"
#include "tests/speech/ASR/Streaming/EouTestSupport.h"

namespace tessaphon {
namespace {

using eoutest::Level;

constexpr std::size_t kShift = 1280;  // one 160 ms chunk advances this far

// Loud and silent stretches of one shift each: chunk k reads stretches k and k + 1, so
// "LLSSSLLL" decodes as loud, loud, silent (an utterance end at once with debounce 0), silent,
// then loud ones, and finish() pads the last stretch to one more loud chunk.
std::vector<float> stretches(const std::string& pattern) {
  std::vector<float> out;
  for (char c : pattern) {
    const auto part = eoutest::signal(c == 'L' ? Level::loud : Level::silence, kShift);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::unique_ptr<StreamingEouAsrManager> loaded() {
  auto asr = std::make_unique<StreamingEouAsrManager>(ml::MLModelConfiguration{},
                                                      StreamingChunkSize::ms160, 0);
  asr->loadModels(eoutest::modelFolder(StreamingChunkSize::ms160));
  return asr;
}

struct Outcome {
  std::vector<std::string> partials;
  std::vector<std::string> utteranceEnds;
  std::string text;

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out) {
  *out << "partials:";
  for (const auto& p : o.partials) *out << " [" << p << "]";
  *out << " ends:";
  for (const auto& e : o.utteranceEnds) *out << " [" << e << "]";
  *out << " text: [" << o.text << "]";
}

TEST(StreamingEouBadInput, ACallbackThatThrowsStillConsumesItsChunkOnce) {
  const auto audio = stretches("LLSSSLLL");
  Outcome expected;
  {
    auto asr = loaded();
    asr->setPartialCallback([&](const std::string& t) { expected.partials.push_back(t); });
    asr->setEouCallback([&](const std::string& t) { expected.utteranceEnds.push_back(t); });
    asr->process(*eoutest::buffer(audio));
    expected.text = asr->finish();
  }
  ASSERT_EQ(expected.text, "c0xy c1xy c4xy c5xy c6xy c7xy");
  ASSERT_EQ(expected.utteranceEnds, std::vector<std::string>{"c0xy c1xy"});

  struct Case {
    const char* name;
    bool inPartial;  // else in the end-of-utterance callback
    // What the callback does on the call it misbehaves in.
    std::function<void(StreamingEouAsrManager&)> misbehave;
    std::function<void(const std::function<void()>&)> expectThrow;
  };
  const auto throwsRuntime = [](const std::function<void()>& call) {
    EXPECT_THROW(call(), std::runtime_error);
  };
  const auto throwsLogic = [](const std::function<void()>& call) {
    EXPECT_THROW(call(), std::logic_error);
  };
  const std::vector<Case> cases = {
      {"partial callback throws", true,
       [](StreamingEouAsrManager&) { throw std::runtime_error("callback failed"); }, throwsRuntime},
      // The call back in is refused with std::logic_error, which the callback lets out.
      {"partial callback calls back in", true, [](StreamingEouAsrManager& asr) { asr.reset(); },
       throwsLogic},
      {"end-of-utterance callback throws", false,
       [](StreamingEouAsrManager&) { throw std::runtime_error("callback failed"); }, throwsRuntime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto asr = loaded();
    Outcome got;
    bool misbehaved = false;
    const auto record = [&](std::vector<std::string>& into, bool misbehaves) {
      return [&, texts = &into, misbehaves](const std::string& text) {
        texts->push_back(text);
        // The second partial text (chunk 1), or the first utterance end (chunk 2).
        if (misbehaves && !misbehaved && (!c.inPartial || texts->size() == 2)) {
          misbehaved = true;
          c.misbehave(*asr);
        }
      };
    };
    asr->setPartialCallback(record(got.partials, c.inPartial));
    asr->setEouCallback(record(got.utteranceEnds, !c.inPartial));
    // The exception reaches the caller; the chunks after the misbehaving one stay buffered.
    c.expectThrow([&] { asr->process(*eoutest::buffer(audio)); });
    EXPECT_TRUE(misbehaved);
    asr->process(*eoutest::buffer({}));
    got.text = asr->finish();
    EXPECT_EQ(got, expected);
  }
}

// Audio appended without decoding is decoded by finish(): a callback that throws there stops
// finish() with its exception, the chunk it was told about stays decoded, and the next finish()
// decodes the rest once and returns the whole text.
TEST(StreamingEouBadInput, ACallbackThatThrowsInFinishLeavesTheRestToTheNextFinish) {
  const auto audio = stretches("LLSSSLLL");
  Outcome expected;
  {
    auto asr = loaded();
    asr->setPartialCallback([&](const std::string& t) { expected.partials.push_back(t); });
    asr->setEouCallback([&](const std::string& t) { expected.utteranceEnds.push_back(t); });
    asr->appendAudio(*eoutest::buffer(audio));
    expected.text = asr->finish();
  }
  ASSERT_EQ(expected.text, "c0xy c1xy c4xy c5xy c6xy c7xy");
  ASSERT_EQ(expected.partials.size(), 6u);

  struct Case {
    const char* name;
    bool inPartial;    // else in the end-of-utterance callback
    std::size_t call;  // the callback's call that throws, from 1
  };
  const Case cases[] = {
      {"partial callback throws on a whole chunk", true, 2},
      {"end-of-utterance callback throws", false, 1},
      // The last partial text is that of the padded rest.
      {"partial callback throws on the padded rest", true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto asr = loaded();
    Outcome got;
    const auto record = [&](std::vector<std::string>& into, bool throws) {
      return [&into, throws, &c](const std::string& text) {
        into.push_back(text);
        if (throws && into.size() == c.call) throw std::runtime_error("callback failed");
      };
    };
    asr->setPartialCallback(record(got.partials, c.inPartial));
    asr->setEouCallback(record(got.utteranceEnds, !c.inPartial));
    asr->appendAudio(*eoutest::buffer(audio));
    EXPECT_THROW(asr->finish(), std::runtime_error);
    got.text = asr->finish();
    EXPECT_EQ(got, expected);
    // Everything was handed out: another finish() has nothing left.
    EXPECT_EQ(asr->finish(), "");
  }
}

TEST(StreamingEouBadInput, NonFiniteSamplesAreTakenAsSilence) {
  const std::string pattern = "LLSSSLLL";
  Outcome expected;
  {
    auto asr = loaded();
    asr->setPartialCallback([&](const std::string& t) { expected.partials.push_back(t); });
    asr->setEouCallback([&](const std::string& t) { expected.utteranceEnds.push_back(t); });
    asr->process(*eoutest::buffer(stretches(pattern)));
    expected.text = asr->finish();
  }
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (float value : {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf}) {
    SCOPED_TRACE(value);
    auto log = std::make_shared<logging::RecordingBackend>();
    logging::ScopedLogBackend scoped(log);
    auto asr = loaded();
    Outcome got;
    asr->setPartialCallback([&](const std::string& t) { got.partials.push_back(t); });
    asr->setEouCallback([&](const std::string& t) { got.utteranceEnds.push_back(t); });
    // Bursts in the speech of stretches 1 and 6 and the silence of stretch 3, which arrive in
    // two buffers: the chunks that hold them keep their words, and the silent ones stay silent.
    auto audio = stretches(pattern);
    std::fill_n(audio.begin() + 1 * kShift + 100, 400, value);
    std::fill_n(audio.begin() + 3 * kShift + 300, 400, value);
    std::fill_n(audio.begin() + 6 * kShift + 700, 400, value);
    const std::vector<float> first(audio.begin(), audio.begin() + 3 * kShift);
    const std::vector<float> second(audio.begin() + 3 * kShift, audio.end());
    asr->process(*eoutest::buffer(first));
    asr->process(*eoutest::buffer(second));
    got.text = asr->finish();
    EXPECT_EQ(got, expected);

    const auto warnings = [&] {
      std::vector<std::string> out;
      for (const auto& entry : log->entries()) {
        if (entry.category == "StreamingEOU" && entry.type == logging::LogType::error) {
          out.push_back(entry.message);
        }
      }
      return out;
    };
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "Treating 400 NaN or infinite samples as silence (reported once "
                              "per stream)"});
    // A reset begins another stream, which says so again.
    asr->reset();
    asr->appendAudio(*eoutest::buffer(std::vector<float>(10, value)));
    EXPECT_EQ(warnings().size(), 2u);
  }
}

TEST(StreamingEouBadInput, SilenceTooLongToHoldIsRefusedAndNothingIsAppended) {
  auto asr = loaded();
  for (double seconds : {3e5, 3600.5, 1e12}) {
    SCOPED_TRACE(seconds);
    try {
      asr->injectSilence(seconds);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find("from 0 to 3600.0"), std::string::npos)
          << error.what();
    }
  }
  // Nothing was appended: one loud chunk is chunk 0, and nothing else is buffered.
  asr->process(*eoutest::buffer(eoutest::signal(Level::loud, 2560)));
  EXPECT_EQ(asr->finish(), "c0xy c1xy");
}

}  // namespace
}  // namespace tessaphon
