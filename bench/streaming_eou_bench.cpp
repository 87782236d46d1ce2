// The end-of-utterance recogniser on the scripted fixture models (tests/fixtures/eou_models.py):
//  - the log-mel front end on one second of audio;
//  - the recogniser's real-time factor per chunk size on a stream of loud 16 kHz audio (every
//    chunk decodes three tokens), next to the same model predictions made directly, run
//    alternately in one process: their difference is the recogniser's own work (features,
//    array preparation, cache hand-over, decoding loop, text), reported as a share.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/ASR/Streaming/NeMoMelSpectrogram.h"
#include "speech/ASR/Streaming/StreamingEouAsrManager.h"

namespace {

using namespace tessaphon;
using Clock = std::chrono::steady_clock;

// The phase is worked out from the index in double and narrowed only at the end, so a long tone
// does not drift, and each call starts at phase zero and gives the same samples. A count of 0
// gives an empty vector.
std::vector<float> loudTone(std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 1500.0 * i / 16000.0));
  }
  return samples;
}

// Both the recogniser and DirectModelCalls load from this folder, so for a given size the two
// timings are made on the same model files.
std::filesystem::path folder(StreamingChunkSize size) {
  return std::filesystem::path(TESSAPHON_FIXTURE_DIR) / "eou" / geometry(size).modelSubdirectory;
}

void BM_MelSpectrogramOneSecond(benchmark::State& state) {
  // Made outside the loop, so its construction and that of the tone stay out of the timing.
  NeMoMelSpectrogram mel;
  const auto audio = loudTone(16000);
  for (auto _ : state) {
    auto result = mel.computeFlat(audio);
    benchmark::DoNotOptimize(result.mel.data());
  }
  // A constant, not read from the result: it has to be kept in step by hand with the length of the
  // tone.
  state.counters["frames"] = 101;
}
BENCHMARK(BM_MelSpectrogramOneSecond)->Unit(benchmark::kMicrosecond);

// The predictions one loud chunk costs, made directly: one encoder run on the chunk's features
// and carried caches, then validOutputLen + 2 runs of each decoder network (two symbols on the
// first two frames, a blank on each further valid frame).
class DirectModelCalls {
 public:
  explicit DirectModelCalls(StreamingChunkSize size) : geometry_(geometry(size)) {
    encoder_ = ml::MLModel::load(folder(size) / "streaming_encoder.mlmodelc");
    decoder_ = ml::MLModel::load(folder(size) / "decoder.mlmodelc");
    joint_ = ml::MLModel::load(folder(size) / "joint_decision.mlmodelc");
    using ml::MLMultiArray;
    using T = ml::MLMultiArrayDataType;
    NeMoMelSpectrogram mel;
    // The features are computed once here, so chunk() spends no time on them and the front end's
    // cost counts as the recogniser's own work.
    const auto features =
        mel.computeFlat(loudTone(static_cast<std::size_t>(geometry_.chunkSamples)));
    audioSignal_ = MLMultiArray::make({1, 128, features.numFrames}, T::float32);
    // Relies on computeFlat() returning at most 128 * numFrames values, which is all that
    // audioSignal_ has room for.
    std::copy(features.mel.begin(), features.mel.end(), audioSignal_->data<float>());
    audioLength_ = MLMultiArray::make({1}, T::int32);
    audioLength_->data<std::int32_t>()[0] = static_cast<std::int32_t>(features.numFrames);
    // The keys are the encoder's input names, so chunk() can start its input dictionary from this
    // map as it is.
    caches_ = {{"pre_cache", MLMultiArray::make({1, 128, geometry_.preCacheSize}, T::float32)},
               {"cache_last_channel", MLMultiArray::make({17, 1, 70, 512}, T::float32)},
               {"cache_last_time", MLMultiArray::make({17, 1, 512, 8}, T::float32)},
               {"cache_last_channel_len", MLMultiArray::make({1}, T::int32)}};
    targets_ = MLMultiArray::make({1, 1}, T::int32);
    targetLength_ = MLMultiArray::make({1}, T::int32);
    targetLength_->data<std::int32_t>()[0] = 1;
    h_ = MLMultiArray::make({1, 1, 640}, T::float32);
    c_ = MLMultiArray::make({1, 1, 640}, T::float32);
    encoderStep_ = MLMultiArray::make({1, 4, 1}, T::float32);
    decoderStep_ = MLMultiArray::make({1, 640, 1}, T::float32);
  }

  void chunk() {
    // The audio goes into a copy, so that caches_ keeps nothing but the carried entries.
    ml::MLFeatureDictionary inputs = caches_;
    inputs["audio_signal"] = audioSignal_;
    inputs["audio_length"] = audioLength_;
    const auto out = encoder_->prediction(ml::MLDictionaryFeatureProvider(inputs));
    // Each "new_" output becomes the input of the next call under the name without the prefix, so
    // successive calls depend on one another as the chunks of a stream do.
    caches_["pre_cache"] = out->featureValue("new_pre_cache")->multiArrayValue();
    caches_["cache_last_channel"] = out->featureValue("new_cache_last_channel")->multiArrayValue();
    caches_["cache_last_time"] = out->featureValue("new_cache_last_time")->multiArrayValue();
    caches_["cache_last_channel_len"] =
        out->featureValue("new_cache_last_channel_len")->multiArrayValue();
    benchmark::DoNotOptimize(out->featureValue("encoded_output"));
    // With 4 valid frames, for example, this makes 6 runs: 2 on each of the first two frames and 1
    // on each of the other two.
    for (std::int64_t i = 0; i < geometry_.validOutputLen + 2; ++i) {
      const auto d = decoder_->prediction(ml::MLDictionaryFeatureProvider(
          {{"targets", targets_}, {"target_length", targetLength_}, {"h_in", h_}, {"c_in", c_}}));
      const auto j = joint_->prediction(ml::MLDictionaryFeatureProvider(
          {{"encoder_step", encoderStep_}, {"decoder_step", decoderStep_}}));
      benchmark::DoNotOptimize(j->featureValue("token_id"));
    }
  }

 private:
  // A reference, not a copy: what geometry() returns has to outlive this object.
  const StreamingChunkGeometry& geometry_;
  ml::MLModelPtr encoder_, decoder_, joint_;
  ml::MLMultiArrayPtr audioSignal_, audioLength_, targets_, targetLength_, h_, c_, encoderStep_,
      decoderStep_;
  ml::MLFeatureDictionary caches_;
};

// Copies the samples, so the buffer does not depend on the caller's storage. The format has one
// channel, hence everything goes to channel 0, and the frame length is set to the full capacity.
std::shared_ptr<audio::PcmBuffer> pcm(const float* samples, std::size_t count) {
  const audio::AudioFormat format(audio::CommonFormat::pcmFormatFloat32, 16000, 1, false);
  auto buffer = std::make_shared<audio::PcmBuffer>(format, static_cast<std::uint32_t>(count));
  std::copy(samples, samples + count, buffer->floatChannelData()[0]);
  buffer->setFrameLength(static_cast<std::uint32_t>(count));
  return buffer;
}

void BM_RecogniserRealTimeFactor(benchmark::State& state) {
  // The argument is the enum's numeric value, as cast in the registration below.
  const auto size = static_cast<StreamingChunkSize>(state.range(0));
  const auto& g = geometry(size);
  // 20 chunks of audio, handed over in 100 ms buffers.
  const std::int64_t chunks = 20;
  // The first chunk takes chunkSamples and each later one only shiftSamples more. With a chunk of
  // 4000 and a shift of 2000 that would be 4000 + 19 * 2000 = 42000 samples.
  const auto audio =
      loudTone(static_cast<std::size_t>(g.chunkSamples + (chunks - 1) * g.shiftSamples));
  // Counts the 20 shifts only, leaving out what the first chunk needs beyond its shift: 2.5 s in
  // that example, although the tone lasts 2.625 s.
  const double audioSeconds = static_cast<double>(chunks * g.shiftSamples) / 16000.0;
  std::vector<std::shared_ptr<audio::PcmBuffer>> buffers;
  for (std::size_t at = 0; at < audio.size(); at += 1600) {
    // The last buffer may be shorter: 42000 samples make 26 buffers of 1600 and one of 400.
    buffers.push_back(pcm(audio.data() + at, std::min<std::size_t>(1600, audio.size() - at)));
  }
  StreamingEouAsrManager asr({}, size);
  asr.loadModels(folder(size));
  DirectModelCalls direct(size);

  double recogniserSeconds = 0;
  double modelSeconds = 0;
  for (auto _ : state) {
    // Starts each iteration as a new stream, before the clock is read so that the reset is not
    // counted.
    asr.reset();
    auto start = Clock::now();
    for (const auto& b : buffers) asr.process(*b);
    recogniserSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    // One direct call for each chunk the audio was sized for, so both sums cover the same number
    // of chunks. The library's own time for an iteration includes both halves; only the counters
    // tell them apart.
    for (std::int64_t k = 0; k < chunks; ++k) direct.chunk();
    modelSeconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rtf"] = recogniserSeconds / n / audioSeconds;
  state.counters["model_calls_rtf"] = modelSeconds / n / audioSeconds;
  // Both sums run over the same iterations, so n cancels out. With 0.5 s in the recogniser and 0.4
  // s in the direct calls the share is 0.2; it turns negative if the direct calls take longer.
  state.counters["outside_model_share"] = 1.0 - modelSeconds / recogniserSeconds;
  // Seconds per iteration over 20 chunks, in milliseconds: 0.5 s gives 25 ms.
  state.counters["ms_per_chunk"] = recogniserSeconds / n / static_cast<double>(chunks) * 1e3;
  state.SetLabel(std::string(g.modelSubdirectory));
}
BENCHMARK(BM_RecogniserRealTimeFactor)
    ->Arg(static_cast<int>(StreamingChunkSize::ms160))
    ->Arg(static_cast<int>(StreamingChunkSize::ms320))
    ->Arg(static_cast<int>(StreamingChunkSize::ms1600))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
