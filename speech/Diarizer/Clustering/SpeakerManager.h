#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/Uuid.h"
#include "speech/Diarizer/Clustering/SpeakerTypes.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {

// The online diarizer's in-memory speaker database: it decides for every segment embedding
// whether it belongs to a known speaker (and whether it refines that speaker's embedding) or
// founds a new one, and administers the speakers.
//
//   SpeakerManager db(0.84f, 0.56f, 1.0f, 2.0f);
//   if (auto speaker = db.assignSpeaker(embedding, 2.5f)) label = speaker->id();
//   for (const auto& [id, s] : db.getAllSpeakers()) ...
//
// Every operation is synchronous and thread-safe: reads share the lock, changes hold it alone.
// Speakers handed out are copies taken under the lock, and speakers handed in are copied, so no
// caller ever shares a profile with the database. Speakers are visited in the order they entered
// the database, which decides ties. Functions passed to findSpeakers, removeSpeakers and
// updateSpeaker run under the lock and must not call the database; one that throws leaves the
// database as it was. Embeddings holding NaN or infinity are refused like ones of the wrong
// size: logged, nothing changed, nothing thrown; so are durations that are NaN, infinite or
// negative.
class SpeakerManager {
 public:
  // The only embedding length assignment and the take-in accept.
  static constexpr std::size_t embeddingSize = 256;

  struct MergePair {
    std::string speakerToMerge;
    std::string destination;
    bool operator==(const MergePair&) const = default;
  };
  struct SpeakerMatch {
    std::string id;
    float distance;
  };
  struct FoundSpeaker {
    std::optional<std::string> id;
    float distance;  // +infinity when none is found
  };
  struct GlobalSpeakerStats {
    std::int64_t totalSpeakers;
    float totalDuration;
    float averageConfidence;
    std::int64_t speakersWithHistory;
  };

  SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                 float minEmbeddingUpdateDuration);
  virtual ~SpeakerManager() = default;
  SpeakerManager(const SpeakerManager&) = delete;
  SpeakerManager& operator=(const SpeakerManager&) = delete;

  // ---- settings, read by each operation when it needs them ----
  virtual float speakerThreshold() const { return speakerThreshold_.load(); }
  virtual void setSpeakerThreshold(float value) { speakerThreshold_.store(value); }
  virtual float embeddingThreshold() const { return embeddingThreshold_.load(); }
  virtual void setEmbeddingThreshold(float value) { embeddingThreshold_.store(value); }
  virtual float minSpeechDuration() const { return minSpeechDuration_.load(); }
  virtual void setMinSpeechDuration(float value) { minSpeechDuration_.store(value); }
  virtual float minEmbeddingUpdateDuration() const { return minEmbeddingUpdateDuration_.load(); }
  virtual void setMinEmbeddingUpdateDuration(float value) {
    minEmbeddingUpdateDuration_.store(value);
  }
  // The number the next created speaker gets (or the first free one after it).
  virtual std::int64_t nextSpeakerId() const;
  virtual std::int64_t highestSpeakerId() const;

  // ---- assignment and matching ----
  // Normalises a 256-value embedding and, in one exclusive step: joins its nearest speaker when
  // strictly closer than the threshold (refining the embedding below embeddingThreshold, else
  // adding only the time), or founds a new speaker "Speaker <n>" when the speech lasts at least
  // minSpeechDuration. Answers a copy of that speaker, or none. `confidence` and `newName` take
  // part in no decision.
  virtual std::optional<Speaker> assignSpeaker(
      std::span<const float> embedding, float speechDuration, float confidence = 1.0f,
      std::optional<float> speakerThreshold = std::nullopt,
      std::optional<std::string> newName = std::nullopt);
  // The nearest speaker at a distance of at most the threshold (vector used as given).
  virtual FoundSpeaker findSpeaker(std::span<const float> embedding,
                                   std::optional<float> speakerThreshold = std::nullopt) const;
  // Every speaker within the threshold, nearest first.
  virtual std::vector<SpeakerMatch> findMatchingSpeakers(
      std::span<const float> embedding, std::optional<float> speakerThreshold = std::nullopt) const;
  virtual std::vector<std::string> findSpeakers(
      const std::function<bool(const Speaker&)>& predicate) const;

  // ---- known speakers ----
  // Takes in copies of 256-value speakers; an id already present is skipped, merged or
  // overwritten as the mode says, a permanent one left alone when preserveIfPermanent is set.
  // Mode reset first resets the database (keeping permanent speakers when preserveIfPermanent).
  virtual void initializeKnownSpeakers(
      const std::vector<Speaker>& speakers,
      SpeakerInitializationMode mode = SpeakerInitializationMode::skip,
      bool preserveIfPermanent = true);

  // ---- permanence ----
  virtual void makeSpeakerPermanent(const std::string& id);
  virtual void revokePermanence(const std::string& id);

  // ---- merging ----
  // The destination absorbs the source, which leaves the database; nothing happens for equal or
  // unknown ids, or for a permanent source when stopIfPermanent is set.
  virtual void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                            std::optional<std::string> mergedName = std::nullopt,
                            bool stopIfPermanent = true);
  // Pairs closer than the threshold, the later speaker into the earlier one unless the later one
  // is permanent. Nothing is merged.
  virtual std::vector<MergePair> findMergeablePairs(
      std::optional<float> speakerThreshold = std::nullopt,
      bool excludeIfBothPermanent = true) const;

  // ---- removal ----
  virtual void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
  // Removes speakers last updated strictly before `since`.
  virtual void removeSpeakersInactive(SpeakerDate since, bool keepIfPermanent = true);
  // Removes speakers last updated more than `seconds` ago.
  virtual void removeSpeakersInactive(double seconds, bool keepIfPermanent = true);
  virtual void removeSpeakers(const std::function<bool(const Speaker&)>& predicate,
                              bool keepIfPermanent = true);
  virtual bool hasSpeaker(const std::string& id) const;

  // ---- queries ----
  virtual std::int64_t speakerCount() const;
  // Sorted as text ("10" before "2").
  virtual std::vector<std::string> speakerIds() const;
  virtual std::vector<std::string> permanentSpeakerIds() const;
  virtual std::map<std::string, Speaker> getAllSpeakers() const;
  // In database order.
  virtual std::vector<Speaker> getSpeakerList() const;
  virtual std::optional<Speaker> getSpeaker(const std::string& id) const;

  // ---- direct records ----
  // A known id gets the values as given (embedding not normalised, permanence only ever set);
  // a new id becomes a new speaker named by its id, and raises the next number past it.
  virtual void upsertSpeaker(const std::string& id, std::span<const float> currentEmbedding,
                             float duration, std::vector<RawEmbedding> rawEmbeddings,
                             std::int64_t updateCount,
                             std::optional<SpeakerDate> createdAt = std::nullopt,
                             std::optional<SpeakerDate> updatedAt = std::nullopt,
                             bool isPermanent = false);
  // The same with the speaker's values (its name is not carried over).
  virtual void upsertSpeaker(const Speaker& speaker);
  // Changes a stored speaker where it stands, under the database's lock: `change` gets the
  // speaker and may set anything a caller may set (name, embeddings, duration, dates, count,
  // permanence; the id stays). The speaker numbers are left alone, unlike a take-in. False,
  // with nothing changed, for an unknown id, a result holding NaN or infinity, or a negative
  // duration; a change that throws leaves the speaker as it was and the exception passes on.
  // `change` must not call the database.
  //
  //   db.updateSpeaker("1", [](Speaker& s) { s.setName("Alice"); });
  virtual bool updateSpeaker(const std::string& id, const std::function<void(Speaker&)>& change);
  // Empties the database, or keeps only the permanent speakers.
  virtual void reset(bool keepIfPermanent = false);
  virtual void resetPermanentFlags();

  // Moves one history entry to the end of another speaker's history; true when it was moved.
  bool reassignSegment(const Uuid& segmentId, const std::string& fromId, const std::string& toId);
  // All ids, sorted as text (ids, not names).
  std::vector<std::string> getCurrentSpeakerNames() const;
  GlobalSpeakerStats getGlobalSpeakerStats() const;

 protected:
  // The guarded state: speakers in the order they entered, and the two speaker numbers.
  struct State {
    std::vector<Speaker> speakers;
    std::int64_t nextSpeakerId = 1;
    std::int64_t highestSpeakerId = 0;

    Speaker* find(const std::string& id);
    const Speaker* find(const std::string& id) const;
  };

  // The internal steps work on the state their caller has locked; they never lock.
  virtual FoundSpeaker findClosestSpeaker(const State& state,
                                          std::span<const float> embedding) const;
  virtual void updateExistingSpeaker(State& state, const std::string& speakerId,
                                     std::span<const float> embedding, float duration,
                                     float distance);
  // The new id, or none when no speaker number is left.
  virtual std::optional<std::string> createNewSpeaker(State& state,
                                                      std::span<const float> embedding,
                                                      float duration, float distanceToClosest,
                                                      std::optional<std::string> name,
                                                      bool isPermanent);
  virtual float cosineDistance(std::span<const float> a, std::span<const float> b) const;

  AppLogger logger_{"SpeakerManager"};

 private:
  void resetLocked(State& state, bool keepIfPermanent);
  void removeWhereLocked(State& state, const std::function<bool(const Speaker&)>& predicate,
                         bool keepIfPermanent, const char* reason);

  mutable std::shared_mutex mutex_;
  State state_;
  std::atomic<float> speakerThreshold_;
  std::atomic<float> embeddingThreshold_;
  std::atomic<float> minSpeechDuration_;
  std::atomic<float> minEmbeddingUpdateDuration_;
};

}  // namespace tessaphon
