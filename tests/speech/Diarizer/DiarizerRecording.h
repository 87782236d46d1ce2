#pragma once

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

// Recordings for the fixture diarizer models: tone amplitude picks the local speaker (0.1, 0.2,
// 0.3; 0.4 is speakers 0 and 1 at once), tone frequency the embedding (500 + 250 b Hz is band b;
// band 2 is at distance 0.4 from band 0, band 3 at 0.7, the others at 1).
namespace tessaphon::testing {

struct Tone {
  double start;  // seconds
  double end;
  double frequency;
  float amplitude;
  const char* truthSpeaker;  // who speaks, for the reference timeline
};

inline std::vector<float> renderTones(const std::vector<Tone>& tones, double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000), 0.0f);
  for (const auto& tone : tones) {
    const auto first = static_cast<std::size_t>(tone.start * 16000);
    const auto last = std::min(samples.size(), static_cast<std::size_t>(tone.end * 16000));
    for (std::size_t i = first; i < last; ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      samples[i] += tone.amplitude * static_cast<float>(std::sin(2 * M_PI * tone.frequency * t));
    }
  }
  return samples;
}

// 36 s in four chunks: new speakers, a carried-over speaker under another local id, a refinement,
// a join that only adds time, a third speaker, a short last chunk and an overlap frame run.
inline const std::vector<Tone>& fixtureTones() {
  static const std::vector<Tone> tones = {
      {0.5, 4.0, 500, 0.1f, "A"},    {5.0, 9.0, 750, 0.2f, "B"},
      {10.5, 14.0, 750, 0.1f, "B"},  {15.0, 19.0, 500, 0.3f, "A"},
      {20.5, 23.0, 1250, 0.1f, "A"}, {24.0, 26.0, 1000, 0.2f, "A"},
      {27.0, 29.5, 1750, 0.3f, "C"}, {30.5, 33.0, 500, 0.4f, "A"},
      {34.0, 35.5, 500, 0.1f, "A"},
  };
  return tones;
}
inline constexpr double fixtureSeconds = 36.0;

}  // namespace tessaphon::testing
