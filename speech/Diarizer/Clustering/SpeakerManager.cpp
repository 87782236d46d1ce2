/*
 * Matches voice embeddings to stored speakers by cosine distance and keeps the set of speakers up
 * to date. The main path is assignSpeaker: it rejects unusable input, normalizes the embedding,
 * searches for the nearest stored speaker, and then either updates that one or creates a new one
 * with the next free number. The speakers and the two number counters sit in one State guarded by
 * mutex_, which queries lock shared and changes lock exclusively. Helpers that take a State lock
 * nothing themselves, so their caller must already hold the lock. Predicates and change functions
 * passed in by callers run under that lock and must not call a locking method of the same manager.
 */
#include "speech/Diarizer/Clustering/SpeakerManager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "platform/base/TextFormat.h"
#include "speech/Diarizer/Clustering/SpeakerUtilities.h"
#include "speech/Diarizer/Core/FloatText.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"

namespace tessaphon {

namespace {

// Stands for "no speaker found" in a FoundSpeaker, and is the starting value of the nearest
// search, which a finite distance beats.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr std::int64_t kMaxNumber = std::numeric_limits<std::int64_t>::max();
constexpr float kRefinementAlpha = 0.9f;

// The number after n; the top of the range has none and stays where it is.
std::int64_t successor(std::int64_t n) { return n < kMaxNumber ? n + 1 : n; }

std::string numberText(std::size_t n) { return std::to_string(n); }

// Seconds of speech a speaker can be given: NaN or infinity would make it unsavable, and a
// negative span would take away time it was never given.
bool isValidDuration(float seconds) { return std::isfinite(seconds) && seconds >= 0.0f; }

// The date `seconds` before now. Spans beyond the clock's range select everything (a negative
// span) or nothing (a positive one, or not a number).
SpeakerDate dateSecondsAgo(double seconds) {
  const SpeakerDate now = std::chrono::system_clock::now();
  if (std::isnan(seconds) || seconds >= 1e11) return SpeakerDate::min();
  if (seconds <= -1e11) return SpeakerDate::max();
  return now - std::chrono::duration_cast<SpeakerDate::duration>(
                   std::chrono::duration<double>(seconds));
}

}  // namespace

// A linear search in storage order. The pointer leads into the speakers vector, so it holds only
// until the next push_back, erase or replacement of that vector, and only while the caller keeps
// the lock.
Speaker* SpeakerManager::State::find(const std::string& id) {
  auto it = std::find_if(speakers.begin(), speakers.end(),
                         [&](const Speaker& s) { return s.id() == id; });
  return it == speakers.end() ? nullptr : &*it;
}

const Speaker* SpeakerManager::State::find(const std::string& id) const {
  // Casting const away is sound here because the other overload only reads, and the result becomes
  // a pointer to const again on return.
  return const_cast<State*>(this)->find(id);
}

// speakerThreshold decides whether an embedding belongs to a stored speaker at all, and
// embeddingThreshold whether a matching one also refines that speaker's main embedding.
// minSpeechDuration limits only the creation of new speakers.
SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold,
                               float minSpeechDuration, float minEmbeddingUpdateDuration)
    : speakerThreshold_(speakerThreshold),
      embeddingThreshold_(embeddingThreshold),
      minSpeechDuration_(minSpeechDuration),
      minEmbeddingUpdateDuration_(minEmbeddingUpdateDuration) {}

// Where the search for a free number will start, not a promise: createNewSpeaker moves past it
// when a stored id already reads as that number.
std::int64_t SpeakerManager::nextSpeakerId() const {
  std::shared_lock lock(mutex_);
  return state_.nextSpeakerId;
}

std::int64_t SpeakerManager::highestSpeakerId() const {
  std::shared_lock lock(mutex_);
  return state_.highestSpeakerId;
}

// ---- assignment and matching ----

std::optional<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding,
                                                     float speechDuration, float /*confidence*/,
                                                     std::optional<float> speakerThreshold,
                                                     std::optional<std::string> /*newName*/) {
  if (embedding.empty() || embedding.size() != embeddingSize) {
    logger_.error("Invalid embedding size: " + numberText(embedding.size()));
    return std::nullopt;
  }
  // A speaker made of it would never match and could no longer be saved.
  if (!speaker_detail::allFinite(embedding)) {
    logger_.error("Invalid embedding: contains NaN or Inf");
    return std::nullopt;
  }
  // Checked before the lock and before any match, so a bad duration cannot reach a stored
  // speaker's total either.
  if (!isValidDuration(speechDuration)) {
    logger_.error("Invalid speech duration: " + text::floatText(speechDuration));
    return std::nullopt;
  }
  const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
  // The parameter hides the method of the same name, hence this->. A threshold given by the caller
  // replaces the manager's for this call alone.
  const float threshold = speakerThreshold.value_or(this->speakerThreshold());

  // Held from the search through the update or creation. If it were released in between, two
  // threads bringing the same new voice could both find no match and store it twice.
  std::unique_lock lock(mutex_);
  const FoundSpeaker closest = findClosestSpeaker(state_, normalized);
  // The limit itself does not match here, while findSpeaker accepts it. With a threshold of 0.5
  // and a distance of exactly 0.5, findSpeaker reports the speaker but this call goes on towards
  // creating a new one.
  if (closest.id && closest.distance < threshold) {
    updateExistingSpeaker(state_, *closest.id, normalized, speechDuration, closest.distance);
    // Returns a copy, since a pointer into the vector could dangle as soon as the lock is gone.
    if (const Speaker* speaker = state_.find(*closest.id)) return *speaker;
    return std::nullopt;
  }
  // Only creation needs a minimum length. A shorter segment that matched above has already been
  // credited to its speaker; one that matched nobody is dropped and the caller gets no speaker.
  if (speechDuration >= minSpeechDuration()) {
    // Without a name the new speaker is called "Speaker " plus its id. The step returns an id
    // instead of a pointer, and the record is looked up again for the copy.
    const auto id = createNewSpeaker(state_, normalized, speechDuration, closest.distance,
                                     std::nullopt, false);
    if (!id) return std::nullopt;
    if (const Speaker* speaker = state_.find(*id)) return *speaker;
    return std::nullopt;
  }
  logger_.debug("Audio segment too short (" + text::floatText(speechDuration) +
                "s) to create new speaker");
  return std::nullopt;
}

SpeakerManager::FoundSpeaker SpeakerManager::findSpeaker(
    std::span<const float> embedding, std::optional<float> speakerThreshold) const {
  const float threshold = speakerThreshold.value_or(this->speakerThreshold());
  std::shared_lock lock(mutex_);
  FoundSpeaker closest = findClosestSpeaker(state_, embedding);
  // The id is tested as well as the distance, because with an infinite threshold an empty result,
  // whose distance is infinity, would pass the comparison.
  if (closest.id && closest.distance <= threshold) return closest;
  return {std::nullopt, kInfinity};
}

std::vector<SpeakerManager::SpeakerMatch> SpeakerManager::findMatchingSpeakers(
    std::span<const float> embedding, std::optional<float> speakerThreshold) const {
  const float threshold = speakerThreshold.value_or(this->speakerThreshold());
  std::vector<SpeakerMatch> matches;
  {
    std::shared_lock lock(mutex_);
    for (const auto& speaker : state_.speakers) {
      const float d = cosineDistance(embedding, speaker.currentEmbedding());
      // A NaN distance fails this comparison, so it never reaches the sort below, whose ordering
      // it would break.
      if (d <= threshold) matches.push_back({speaker.id(), d});
    }
  }
  // Sorting works on the copied matches after the lock is released. Being stable, it leaves
  // equally distant speakers in storage order, which agrees with the tie rule of
  // findClosestSpeaker.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const SpeakerMatch& a, const SpeakerMatch& b) {
                     return a.distance < b.distance;
                   });
  return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(
    const std::function<bool(const Speaker&)>& predicate) const {
  std::vector<std::string> ids;
  std::shared_lock lock(mutex_);
  for (const auto& speaker : state_.speakers) {
    // The predicate runs under the shared lock. One that calls a changing method of this manager
    // would wait for a lock its own thread is holding.
    if (predicate(speaker)) ids.push_back(speaker.id());
  }
  return ids;
}

// ---- internal steps ----

SpeakerManager::FoundSpeaker SpeakerManager::findClosestSpeaker(
    const State& state, std::span<const float> embedding) const {
  // With no speakers, or none at a usable distance, this start value is returned unchanged, so
  // callers must test the id before using the result.
  FoundSpeaker best{std::nullopt, kInfinity};
  for (const auto& speaker : state.speakers) {
    const float d = cosineDistance(embedding, speaker.currentEmbedding());
    // Strictly smaller: the first of equally distant speakers wins, and +infinity or NaN never.
    if (d < best.distance) best = {speaker.id(), d};
  }
  return best;
}

void SpeakerManager::updateExistingSpeaker(State& state, const std::string& speakerId,
                                           std::span<const float> embedding, float duration,
                                           float distance) {
  Speaker* speaker = state.find(speakerId);
  if (speaker == nullptr) {
    logger_.error("Speaker " + speakerId + " not found in database");
    return;
  }
  // Two levels of match. With a speaker threshold of 0.6 and an embedding threshold of 0.4, a
  // distance of 0.3 refines the main embedding, while 0.5 only adds the duration and a new update
  // date, so that a doubtful match does not pull the speaker's embedding towards it.
  if (distance < embeddingThreshold()) {
    // An embedding of almost no magnitude has no usable direction. It leaves the speaker
    // untouched, duration and date included.
    if (speaker_detail::sumOfSquares(embedding) > Speaker::minUsableSumOfSquares) {
      speaker->updateMainEmbedding(duration, embedding, Uuid(), kRefinementAlpha);
    }
  } else {
    speaker->setDuration(speaker->duration() + duration);
    speaker->setUpdatedAt(std::chrono::system_clock::now());
  }
}

std::optional<std::string> SpeakerManager::createNewSpeaker(State& state,
                                                            std::span<const float> embedding,
                                                            float duration,
                                                            float distanceToClosest,
                                                            std::optional<std::string> name,
                                                            bool isPermanent) {
  const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);

  // The next number may already be taken (a take-in or a reset sets it from the speakers it
  // kept, and other ids may read as numbers too): move on to the first free one, so that a new
  // speaker never replaces a stored one. Past the top of the range (an imported id of the
  // largest number) the search goes on from 1: the numbers below are as good as any.
  std::unordered_set<std::int64_t> used;
  // Collects the numbers that stored ids read as; ids that are not numbers cannot collide with a
  // new one and are left out.
  for (const auto& speaker : state.speakers) {
    if (auto n = speaker_detail::parseSpeakerNumber(speaker.id())) used.insert(*n);
  }
  // Returns the first unused number from `from` to `to`, both included. The end is tested before
  // the increment, so n never overflows when `to` is the largest 64-bit value. The search passes
  // over used numbers only, so it takes at most one step more than there are entries in the set.
  const auto firstFree = [&](std::int64_t from, std::int64_t to) -> std::optional<std::int64_t> {
    for (std::int64_t n = from;; ++n) {
      if (used.count(n) == 0) return n;
      if (n >= to) return std::nullopt;
    }
  };
  // With next number 3 and stored ids "1", "3" and "4", the search tries 3 and 4, settles on 5,
  // and the next number becomes 6. The lower bound of 1 keeps zero and negative numbers from being
  // handed out.
  const std::int64_t start = std::max<std::int64_t>(state.nextSpeakerId, 1);
  std::optional<std::int64_t> free = firstFree(start, kMaxNumber);
  // Covers just the numbers below the start, as the first search has already tried the rest. A
  // start of 1 leaves nothing below it to try.
  if (!free && start > 1) free = firstFree(1, start - 1);
  if (!free) {
    logger_.error("No free speaker id left; speaker not created");
    return std::nullopt;
  }
  const std::int64_t number = *free;

  const std::string id = text::integer(number);
  // At the largest number the successor is that number itself. It is then in use, so the next
  // creation finds it taken and turns to the numbers from 1.
  state.nextSpeakerId = successor(number);
  // Takes the maximum because a number found after wrapping round to 1 is lower than the highest
  // one already recorded.
  state.highestSpeakerId = std::max(state.highestSpeakerId, number);

  const SpeakerDate now = std::chrono::system_clock::now();
  Speaker speaker(id, name ? std::move(*name) : "Speaker " + id, normalized, duration, now, now,
                  isPermanent);
  // The history begins with the embedding the speaker was founded on, under a segment id of its
  // own.
  speaker.addRawEmbedding(RawEmbedding(Uuid(), normalized, now));
  // May reallocate the vector, which invalidates every Speaker pointer obtained earlier.
  state.speakers.push_back(std::move(speaker));
  logger_.info("Created new speaker " + id + " (distance to closest: " +
               text::floatText(distanceToClosest) + ")");
  return id;
}

float SpeakerManager::cosineDistance(std::span<const float> a, std::span<const float> b) const {
  return SpeakerUtilities::cosineDistance(a, b);
}

// ---- known speakers ----

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers,
                                             SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
  // The inner scope releases the lock before the next line takes it again; locking a standard
  // shared mutex twice on one thread would not work.
  if (mode == SpeakerInitializationMode::reset) {
    std::unique_lock lock(mutex_);
    resetLocked(state_, preserveIfPermanent);
  }
  std::unique_lock lock(mutex_);
  // Starts at 0, so negative numbers never count. Given ids "2", "anna" and "5", it ends at 5 and
  // the next number is 6; with no numeric id at all the next number is 1.
  std::int64_t runningMax = 0;
  for (const auto& given : speakers) {
    const std::string& id = given.id();
    if (given.currentEmbedding().size() != embeddingSize) {
      logger_.warning("Skipping speaker " + id + " - invalid embedding size: " +
                      numberText(given.currentEmbedding().size()));
      continue;
    }
    if (!speaker_detail::hasFiniteEmbeddings(given.currentEmbedding(), given.rawEmbeddings())) {
      logger_.warning("Skipping speaker " + id + " - embedding contains NaN or Inf");
      continue;
    }
    if (!isValidDuration(given.duration())) {
      logger_.warning("Skipping speaker " + id + " - invalid duration: " +
                      text::floatText(given.duration()));
      continue;
    }
    // Also true for an id that appears twice in the given list: the second entry finds the first
    // one stored and is treated by the mode like any other existing speaker.
    if (Speaker* existing = state_.find(id)) {
      const bool protectedSpeaker = preserveIfPermanent && existing->isPermanent();
      switch (mode) {
        case SpeakerInitializationMode::skip:
          logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
          // Inside the switch, continue moves on to the next given speaker, so a skipped one
          // neither raises runningMax nor is logged as initialized. The break of the other cases
          // leaves only the switch and goes on to both.
          continue;
        case SpeakerInitializationMode::merge:
          if (protectedSpeaker) {
            logger_.warning("Failed to merge Speaker " + id + " into Speaker " + existing->id() +
                            " because the existing speaker is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
          existing->mergeWith(given, given.name());
          break;
        case SpeakerInitializationMode::overwrite:
        // In reset mode an existing speaker here is either a permanent one the reset kept or an
        // earlier entry of the same list, and it is handled as in overwrite mode.
        case SpeakerInitializationMode::reset:
          if (protectedSpeaker) {
            logger_.warning("Failed to overwrite Speaker " + id +
                            " because it is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + id +
                          " is already initialized. Overwriting old speaker.");
          *existing = given;
          break;
      }
    } else {
      state_.speakers.push_back(given);
    }
    if (auto number = speaker_detail::parseSpeakerNumber(id)) {
      runningMax = std::max(runningMax, *number);
    }
    logger_.info("Initialized known speaker: " + id + " with " +
                 numberText(given.rawEmbeddings().size()) + " raw embeddings");
  }
  // Both counters come from the speakers taken in by this call alone. Speakers stored before may
  // hold higher numbers, and createNewSpeaker steps over those when it looks for a free one.
  state_.highestSpeakerId = runningMax;
  state_.nextSpeakerId = successor(runningMax);
  logger_.info("Initialized with " + numberText(state_.speakers.size()) +
               " known speakers, next ID will be: " + text::integer(state_.nextSpeakerId));
}

// ---- permanence ----

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
  std::unique_lock lock(mutex_);
  if (Speaker* speaker = state_.find(id)) {
    logger_.info("Marking speaker " + id + " as permanent.");
    speaker->setIsPermanent(true);
  } else {
    logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
  }
}

void SpeakerManager::revokePermanence(const std::string& id) {
  std::unique_lock lock(mutex_);
  if (Speaker* speaker = state_.find(id)) {
    logger_.info("Revoking permanence from speaker " + id + ".");
    speaker->setIsPermanent(false);
  } else {
    logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
  }
}

void SpeakerManager::resetPermanentFlags() {
  std::unique_lock lock(mutex_);
  for (auto& speaker : state_.speakers) speaker.setIsPermanent(false);
}

// ---- merging ----

void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  std::optional<std::string> mergedName, bool stopIfPermanent) {
  // Merging a speaker into itself would end in the erase below and lose the speaker altogether.
  if (sourceId == destinationId) return;
  std::unique_lock lock(mutex_);
  Speaker* source = state_.find(sourceId);
  Speaker* destination = state_.find(destinationId);
  if (source == nullptr || destination == nullptr) return;
  // Only the source is protected, since it is the one that disappears. A permanent destination
  // still takes in the other speaker.
  if (stopIfPermanent && source->isPermanent()) return;
  destination->mergeWith(*source, mergedName);
  // Must come after the merge: erasing shifts the elements behind the source, so neither pointer
  // may be used from here on.
  std::erase_if(state_.speakers, [&](const Speaker& s) { return s.id() == sourceId; });
}

std::vector<SpeakerManager::MergePair> SpeakerManager::findMergeablePairs(
    std::optional<float> speakerThreshold, bool excludeIfBothPermanent) const {
  const float threshold = speakerThreshold.value_or(this->speakerThreshold());
  std::vector<MergePair> pairs;
  std::shared_lock lock(mutex_);
  const auto& speakers = state_.speakers;
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    // Starting at i + 1 visits each pair once and never compares a speaker with itself. The work
    // grows with the square of the number of speakers, all of it under the shared lock.
    for (std::size_t j = i + 1; j < speakers.size(); ++j) {
      const Speaker& a = speakers[i];
      const Speaker& b = speakers[j];
      if (excludeIfBothPermanent && a.isPermanent() && b.isPermanent()) {
        logger_.info("findMergeablePairs: Skipping " + a.id() + " and " + b.id() +
                     " as both are permanent");
        continue;
      }
      if (cosineDistance(a.currentEmbedding(), b.currentEmbedding()) < threshold) {
        // Orders the pair so that the second id is permanent whenever at least one of the two is.
        // When neither is, the speaker stored earlier comes second.
        if (b.isPermanent()) {
          pairs.push_back({a.id(), b.id()});
        } else {
          pairs.push_back({b.id(), a.id()});
        }
      }
    }
  }
  // Pairs may overlap. Three speakers close to one another give three pairs, and once one pair is
  // merged another may name a speaker that is gone; mergeSpeaker returns without effect for such
  // an id.
  return pairs;
}

// ---- removal ----

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
  std::unique_lock lock(mutex_);
  const Speaker* speaker = state_.find(id);
  if (keepIfPermanent && speaker != nullptr && speaker->isPermanent()) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
    return;
  }
  if (speaker != nullptr) {
    // The counters are not touched. If the next number is 4, removing speaker "3" still makes the
    // next new speaker "4", so the removed id does not return at once for another voice.
    std::erase_if(state_.speakers, [&](const Speaker& s) { return s.id() == id; });
    logger_.info("Removing speaker: " + id);
  } else {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
  }
}

void SpeakerManager::removeWhereLocked(State& state,
                                       const std::function<bool(const Speaker&)>& predicate,
                                       bool keepIfPermanent, const char* reason) {
  // Every test is answered before anything changes: a test that throws leaves the database as
  // it was.
  std::vector<bool> removed(state.speakers.size(), false);
  for (std::size_t i = 0; i < state.speakers.size(); ++i) {
    const Speaker& speaker = state.speakers[i];
    // Protection is tested first, so the predicate is not even asked about a permanent speaker
    // when those are to be kept.
    removed[i] = !(keepIfPermanent && speaker.isPermanent()) && predicate(speaker);
  }
  std::vector<Speaker> kept;
  kept.reserve(state.speakers.size());
  for (std::size_t i = 0; i < state.speakers.size(); ++i) {
    if (removed[i]) {
      logger_.info("Removing speaker " + state.speakers[i].id() + reason);
    } else {
      // The survivors are moved in order, which preserves the storage order that decides ties in
      // matching.
      kept.push_back(std::move(state.speakers[i]));
    }
  }
  state.speakers = std::move(kept);
}

void SpeakerManager::removeSpeakersInactive(SpeakerDate since, bool keepIfPermanent) {
  std::unique_lock lock(mutex_);
  removeWhereLocked(
      state_, [&](const Speaker& s) { return s.updatedAt() < since; }, keepIfPermanent,
      " due to inactivity");
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
  // Works out the date first and leaves locking to the other overload. With 3600 it removes
  // speakers last updated more than an hour ago.
  removeSpeakersInactive(dateSecondsAgo(seconds), keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& predicate,
                                    bool keepIfPermanent) {
  std::unique_lock lock(mutex_);
  removeWhereLocked(state_, predicate, keepIfPermanent, " based on predicate");
}

bool SpeakerManager::hasSpeaker(const std::string& id) const {
  std::shared_lock lock(mutex_);
  return state_.find(id) != nullptr;
}

// ---- queries ----

std::int64_t SpeakerManager::speakerCount() const {
  std::shared_lock lock(mutex_);
  return static_cast<std::int64_t>(state_.speakers.size());
}

std::vector<std::string> SpeakerManager::speakerIds() const {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mutex_);
    for (const auto& speaker : state_.speakers) ids.push_back(speaker.id());
  }
  // Ids are sorted as text, not as numbers, so "10" comes before "2".
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mutex_);
    for (const auto& speaker : state_.speakers) {
      if (speaker.isPermanent()) ids.push_back(speaker.id());
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::map<std::string, Speaker> SpeakerManager::getAllSpeakers() const {
  std::map<std::string, Speaker> all;
  std::shared_lock lock(mutex_);
  for (const auto& speaker : state_.speakers) all.emplace(speaker.id(), speaker);
  return all;
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
  std::shared_lock lock(mutex_);
  // The copy is made before the lock is released, because the return value is built before local
  // objects are destroyed. The order is storage order, unlike the sorted id lists.
  return state_.speakers;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
  std::shared_lock lock(mutex_);
  if (const Speaker* speaker = state_.find(id)) return *speaker;
  return std::nullopt;
}

// The entries are speaker ids, not the names stored in the records.
std::vector<std::string> SpeakerManager::getCurrentSpeakerNames() const { return speakerIds(); }

SpeakerManager::GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
  std::shared_lock lock(mutex_);
  const auto& speakers = state_.speakers;
  // Leaves early because the average below divides by the number of speakers.
  if (speakers.empty()) return {0, 0, 0, 0};
  float totalDuration = 0;
  std::int64_t totalUpdates = 0;
  std::int64_t withHistory = 0;
  for (const auto& speaker : speakers) {
    totalDuration += speaker.duration();
    // Update counts can be set from outside to very large values, and a plain signed sum that
    // overflowed would be undefined.
    totalUpdates = speaker_detail::saturatingAdd(totalUpdates, speaker.updateCount());
    if (!speaker.rawEmbeddings().empty()) ++withHistory;
  }
  const auto count = static_cast<std::int64_t>(speakers.size());
  // The "confidence" is derived from update counts: the mean number of updates per speaker divided
  // by 10. Three speakers with 12 updates in total give 12 / 3 / 10 = 0.4. The returned value is
  // capped at 1, reached at ten updates per speaker, while the log shows it uncapped.
  const float average = static_cast<float>(totalUpdates) / static_cast<float>(count) / 10.0f;
  logger_.info("Global stats - Speakers: " + text::integer(count) +
               ", Duration: " + text::fixed(totalDuration, 1) +
               "s, Avg confidence: " + text::fixed(average, 2) +
               ", With history: " + text::integer(withHistory));
  return {count, totalDuration, std::min(average, 1.0f), withHistory};
}

// ---- direct records ----

void SpeakerManager::upsertSpeaker(const std::string& id, std::span<const float> currentEmbedding,
                                   float duration, std::vector<RawEmbedding> rawEmbeddings,
                                   std::int64_t updateCount,
                                   std::optional<SpeakerDate> createdAt,
                                   std::optional<SpeakerDate> updatedAt, bool isPermanent) {
  // The database could no longer be saved with such values in it.
  if (!speaker_detail::hasFiniteEmbeddings(currentEmbedding, rawEmbeddings)) {
    logger_.error("Failed to upsert speaker " + id + ": embedding contains NaN or Inf");
    return;
  }
  if (!isValidDuration(duration)) {
    logger_.error("Failed to upsert speaker " + id + ": invalid duration " +
                  text::floatText(duration));
    return;
  }
  std::unique_lock lock(mutex_);
  const SpeakerDate now = std::chrono::system_clock::now();
  // An existing record keeps its name and creation date, and a given createdAt is ignored.
  if (Speaker* speaker = state_.find(id)) {
    speaker->setCurrentEmbedding(std::vector<float>(currentEmbedding.begin(),
                                                    currentEmbedding.end()));
    speaker->setDuration(duration);
    speaker->setRawEmbeddings(std::move(rawEmbeddings));
    speaker->setUpdateCount(updateCount);
    speaker->setUpdatedAt(updatedAt.value_or(now));
    // Permanence can be added here but not withdrawn; that takes revokePermanence or
    // resetPermanentFlags.
    speaker->setIsPermanent(speaker->isPermanent() || isPermanent);
    logger_.info("Updated existing speaker: " + id);
    return;
  }
  // A new record uses its id as its name as well.
  Speaker speaker(id, id, currentEmbedding, duration, createdAt.value_or(now),
                  updatedAt.value_or(now), isPermanent);
  speaker.setRawEmbeddings(std::move(rawEmbeddings));
  speaker.setUpdateCount(updateCount);
  state_.speakers.push_back(std::move(speaker));
  if (auto number = speaker_detail::parseSpeakerNumber(id)) {
    // The counters only rise. With highest 3 and next 4, inserting "9" gives 9 and 10, while
    // inserting "2" changes neither.
    state_.highestSpeakerId = std::max(state_.highestSpeakerId, *number);
    state_.nextSpeakerId = std::max(state_.nextSpeakerId, successor(*number));
  }
  logger_.info("Inserted new speaker: " + id);
}

bool SpeakerManager::updateSpeaker(const std::string& id,
                                   const std::function<void(Speaker&)>& change) {
  std::unique_lock lock(mutex_);
  Speaker* stored = state_.find(id);
  if (stored == nullptr) {
    logger_.warning("Failed to update speaker: " + id + " (Speaker not found)");
    return false;
  }
  // The change works on a copy, so that one that throws leaves the speaker as it was.
  Speaker changed = *stored;
  // Runs under the exclusive lock, so the function must work only on the speaker it is handed; a
  // call to a locking method of this manager would block on its own thread's lock.
  change(changed);
  // The function may have set anything, so the copy is checked before it replaces the stored
  // speaker. A refusal drops the whole change, valid parts included.
  if (!speaker_detail::hasFiniteEmbeddings(changed.currentEmbedding(), changed.rawEmbeddings())) {
    logger_.error("Failed to update speaker " + id + ": embedding contains NaN or Inf");
    return false;
  }
  if (!isValidDuration(changed.duration())) {
    logger_.error("Failed to update speaker " + id + ": invalid duration " +
                  text::floatText(changed.duration()));
    return false;
  }
  *stored = std::move(changed);
  logger_.info("Updated speaker in place: " + id);
  return true;
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
  upsertSpeaker(speaker.id(), speaker.currentEmbedding(), speaker.duration(),
                speaker.rawEmbeddings(), speaker.updateCount(), speaker.createdAt(),
                speaker.updatedAt(), speaker.isPermanent());
}

// Shared by reset and initializeKnownSpeakers, both of which lock before calling it.
void SpeakerManager::resetLocked(State& state, bool keepIfPermanent) {
  if (keepIfPermanent) {
    std::erase_if(state.speakers, [](const Speaker& s) { return !s.isPermanent(); });
    // Recounts from the survivors, so numbers of removed speakers above them become free again. If
    // "2" and "7" are kept, the next number is 8; if no kept id is numeric, it is 1.
    std::int64_t highest = 0;
    for (const auto& speaker : state.speakers) {
      if (auto number = speaker_detail::parseSpeakerNumber(speaker.id())) {
        highest = std::max(highest, *number);
      }
    }
    state.highestSpeakerId = highest;
    state.nextSpeakerId = successor(highest);
  } else {
    state.speakers.clear();
    state.nextSpeakerId = 1;
    state.highestSpeakerId = 0;
  }
  logger_.info("Speaker database reset");
}

void SpeakerManager::reset(bool keepIfPermanent) {
  std::unique_lock lock(mutex_);
  resetLocked(state_, keepIfPermanent);
}

bool SpeakerManager::reassignSegment(const Uuid& segmentId, const std::string& fromId,
                                     const std::string& toId) {
  std::unique_lock lock(mutex_);
  Speaker* from = state_.find(fromId);
  Speaker* to = state_.find(toId);
  if (from == nullptr || to == nullptr) {
    logger_.warning("One or both speakers not found: from=" + fromId + ", to=" + toId);
    return false;
  }
  // Works on a copy of the history, which is then written back whole through the setter. Nothing
  // is stored until the segment has been found, so a failed call changes neither speaker.
  std::vector<RawEmbedding> source = from->rawEmbeddings();
  auto it = std::find_if(source.begin(), source.end(),
                         [&](const RawEmbedding& e) { return e.segmentId() == segmentId; });
  if (it == source.end()) {
    logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + fromId);
    return false;
  }
  // Copied out before the erase, which invalidates the iterator.
  RawEmbedding moved = *it;
  source.erase(it);
  from->setRawEmbeddings(std::move(source));
  // Read the destination's history only now: it is the source's when both ids are one speaker.
  std::vector<RawEmbedding> destination = to->rawEmbeddings();
  // The segment goes behind the destination's other entries. If both ids are the same speaker, a
  // history of s1, s2, s3 with s1 moved is written back as s2, s3, s1; a destination read before
  // the removal would have listed s1 twice.
  destination.push_back(std::move(moved));
  to->setRawEmbeddings(std::move(destination));
  logger_.info("✅ Reassigned segment " + segmentId.uuidString() + " from " + fromId + " to " +
               toId);
  return true;
}

}  // namespace tessaphon
