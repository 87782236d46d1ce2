// Several threads assign segments while another reads the speakers (walking their embeddings)
// and takes in known speakers. Run under the sanitizers, this catches reads of profiles that a
// concurrent refinement frees, and new speakers that replace stored ones.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/log/LogBackend.h"
#include "speech/Diarizer/Clustering/SpeakerManager.h"
#include "tests/speech/Diarizer/DiarizerTestSupport.h"

namespace tessaphon {
namespace {

using testing::axis;

TEST(SpeakerManagerConcurrency, AssignmentsReadsAndTakeInsAtOnce) {
  // Keep thousands of log lines out of the way.
  logging::ScopedLogBackend quiet(std::make_shared<logging::NullBackend>());
  SpeakerManager db(0.7f * 1.2f, 0.7f * 0.8f, 1.0f, 2.0f);
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kAxesPerThread = 40;
  constexpr std::size_t kKnownSpeakers = 20;
  constexpr std::size_t kKnownAxis = 200;

  std::atomic<std::size_t> running{kThreads};
  std::vector<std::thread> assigners;
  for (std::size_t t = 0; t < kThreads; ++t) {
    assigners.emplace_back([&, t] {
      // Each axis is assigned twice: it founds a speaker, then refines it.
      for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < kAxesPerThread; ++i) {
          const auto answer = db.assignSpeaker(axis(t * kAxesPerThread + i), 2.0f);
          EXPECT_TRUE(answer.has_value());
        }
      }
      running.fetch_sub(1);
    });
  }

  std::size_t knownTaken = 0;
  double checksum = 0;
  while (running.load() > 0 || knownTaken < kKnownSpeakers) {
    for (const auto& [id, speaker] : db.getAllSpeakers()) {
      for (float v : speaker.currentEmbedding()) checksum += v;
    }
    for (const auto& speaker : db.getSpeakerList()) {
      for (const auto& entry : speaker.rawEmbeddings()) checksum += entry.embedding()[0];
    }
    (void)db.speakerIds();
    (void)db.findSpeaker(axis(0));
    if (knownTaken < kKnownSpeakers) {
      // Name-like ids set the next number back to 1 each time.
      const std::string id = "Known-" + std::to_string(knownTaken);
      db.initializeKnownSpeakers({Speaker(id, id, axis(kKnownAxis + knownTaken))});
      ++knownTaken;
    }
  }
  for (auto& thread : assigners) thread.join();
  EXPECT_TRUE(std::isfinite(checksum));

  const auto all = db.getAllSpeakers();
  EXPECT_EQ(all.size(), kThreads * kAxesPerThread + kKnownSpeakers);
  EXPECT_EQ(db.speakerCount(), static_cast<std::int64_t>(all.size()));
  std::set<std::size_t> axesSeen;
  for (const auto& [id, speaker] : all) {
    if (id.rfind("Known-", 0) == 0) continue;
    EXPECT_EQ(speaker.updateCount(), 2) << id;
    EXPECT_EQ(speaker.rawEmbeddings().size(), 2u) << id;
    const auto& e = speaker.currentEmbedding();
    const auto axisOf = static_cast<std::size_t>(
        std::max_element(e.begin(), e.end()) - e.begin());
    EXPECT_TRUE(axesSeen.insert(axisOf).second) << "two speakers on axis " << axisOf;
  }
  EXPECT_EQ(axesSeen.size(), kThreads * kAxesPerThread);
}

}  // namespace
}  // namespace tessaphon
