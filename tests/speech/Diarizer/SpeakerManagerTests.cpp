// The speaker database: the assignment outcomes and their thresholds, rejected embeddings, the
// known-speaker take-in modes, permanence, merging, removal, direct records, resets, segment
// moves, queries and statistics, and the rule that new speakers never reuse an id in use.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>

#include "speech/Diarizer/Clustering/SpeakerManager.h"
#include "speech/Diarizer/Clustering/SpeakerUtilities.h"
#include "speech/Diarizer/Core/FloatText.h"
#include "tests/speech/Diarizer/DiarizerTestSupport.h"

namespace tessaphon {
namespace {

using testing::axis;
using testing::atCosine;
using testing::LogCapture;
using testing::scaled;
using Mode = SpeakerInitializationMode;
using Vec = std::vector<float>;
using namespace std::chrono_literals;

// Non-finite inputs for the refusal tests below. Comparisons with NaN are false, so a plain
// threshold or range test does not catch it the way it catches an infinity.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The log category that the captured messages are looked up under. Checks that no message was
// logged hold trivially if this text stops matching the category the database logs with.
const char* kCategory = "SpeakerManager";

// The pipeline's database with the default clustering threshold 0.7.
std::unique_ptr<SpeakerManager> pipelineDatabase() {
  // The first two arguments are the distance limits: a speaker is joined below about 0.84, and its
  // embedding is refined below about 0.56. The third is the shortest speech, 1 s, that can found a
  // speaker. The cosines used in the tests are picked around these: 0.6 is distance 0.4, 0.3 is
  // 0.7 and 0.1 is 0.9.
  return std::make_unique<SpeakerManager>(0.7f * 1.2f, 0.7f * 0.8f, 1.0f, 2.0f);
}

// Builds a speaker to hand to a take-in. Its duration is fixed at 3 s, so merged totals are easy
// to predict, and its name differs from its id, so a test can tell which of the two was kept.
Speaker known(const std::string& id, Vec embedding, bool permanent = false,
              std::size_t historySize = 0) {
  Speaker s(id, "Known " + id, embedding, 3.0f, std::nullopt, std::nullopt, permanent);
  std::vector<RawEmbedding> history;
  // Each history entry gets its own fresh id but the same embedding, so entries can be counted and
  // moved one by one while the mean direction stays that of the speaker.
  for (std::size_t i = 0; i < historySize; ++i) history.emplace_back(Uuid(), embedding, s.createdAt());
  // Set even when the list is empty, so the history holds exactly historySize entries.
  s.setRawEmbeddings(history);
  return s;
}

TEST(SpeakerManager, FirstAssignmentCreatesSpeakerOneAndTheSameEmbeddingRefinesIt) {
  LogCapture log;
  auto db = pipelineDatabase();
  // The input is seven times unit length and the stored embedding is compared with the unit axis
  // exactly, which holds only if the vector is normalised before it is stored.
  const auto first = db->assignSpeaker(scaled(axis(0), 7), 2.5f);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id(), "1");
  EXPECT_EQ(first->name(), "Speaker 1");
  EXPECT_EQ(first->duration(), 2.5f);
  EXPECT_EQ(first->currentEmbedding(), axis(0));
  EXPECT_EQ(first->rawEmbeddings().size(), 1u);
  EXPECT_EQ(first->updateCount(), 1);
  EXPECT_EQ(db->nextSpeakerId(), 2);
  EXPECT_EQ(db->highestSpeakerId(), 1);
  // With no speaker stored there is no closest one, and the distance is reported as infinity. That
  // is beyond the joining limit, so the first segment takes the ordinary creation path.
  EXPECT_TRUE(log.contains(kCategory, "Created new speaker 1 (distance to closest: inf)"));

  // Distance 0 is below both limits, so the speaker is refined: history and count each grow by one
  // and the time adds up, 2.5 + 1.5 = 4.0 s.
  const auto again = db->assignSpeaker(axis(0), 1.5f);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id(), "1");
  EXPECT_EQ(again->rawEmbeddings().size(), 2u);
  EXPECT_EQ(again->updateCount(), 2);
  EXPECT_EQ(again->duration(), 4.0f);
  EXPECT_EQ(db->speakerCount(), 1);

  // The segment is compared and absorbed normalised: a faint copy refines as well.
  const auto faint = db->assignSpeaker(scaled(axis(0), 0.05f), 1.0f);
  ASSERT_TRUE(faint.has_value());
  EXPECT_EQ(faint->rawEmbeddings().size(), 3u);
  EXPECT_EQ(faint->updateCount(), 3);
}

// One speaker along axis 0, then one segment at a chosen cosine: refine, time only, new speaker
// or nothing, with the thresholds exactly reached where the row says so.
TEST(SpeakerManager, AssignmentOutcomesAndTheirThresholds) {
  // What one assignment can do to speaker 1: refine adds time, a history entry and a new
  // embedding; timeOnly adds time and leaves the embedding, history and count alone; created
  // leaves speaker 1 untouched and founds speaker 2; nothing changes no speaker and returns no
  // value.
  enum class Outcome { refine, timeOnly, created, nothing };
  const struct {
    const char* name;
    // Cosine between the segment and speaker 1. The distance is one minus this, so a larger cosine
    // is a closer segment.
    double cosine;
    float duration;
    // Moves the joining limit onto the segment's own distance. In these rows 0.4 would still be
    // under the refinement limit of 0.56, so not joining can only come from the strict comparison
    // with the joining limit.
    bool speakerThresholdAtDistance;
    // Moves the refinement limit onto the segment's distance and leaves the joining limit at 0.84:
    // the segment still joins, but equality is not close enough to refine.
    bool embeddingThresholdAtDistance;
    Outcome outcome;
  } rows[] = {
      {"close refines", 0.6, 2.0f, false, false, Outcome::refine},
      {"between adds time", 0.3, 2.0f, false, false, Outcome::timeOnly},
      {"far and long creates", 0.1, 2.0f, false, false, Outcome::created},
      {"far and exactly the minimum creates", 0.1, 1.0f, false, false, Outcome::created},
      {"far and short gives nothing", 0.1, 0.99f, false, false, Outcome::nothing},
      {"speaker threshold reached does not join", 0.6, 2.0f, true, false, Outcome::created},
      {"speaker threshold reached, short", 0.6, 0.5f, true, false, Outcome::nothing},
      {"embedding threshold reached only adds time", 0.6, 2.0f, false, true, Outcome::timeOnly},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    auto db = pipelineDatabase();
    // Three seconds is the base that the duration checks of all outcomes start from. The database
    // is built anew for each row because the rows change its limits and speakers.
    ASSERT_TRUE(db->assignSpeaker(axis(0), 3.0f).has_value());
    const auto before = *db->getSpeaker("1");
    const Vec segment = atCosine(0, 1, row.cosine);
    // Measured with the library function instead of written as 0.4, because the equality rows need
    // the exact float. A rounded literal could land on either side of the limit and test the wrong
    // branch.
    const float distance = SpeakerUtilities::cosineDistance(segment, axis(0));
    if (row.speakerThresholdAtDistance) db->setSpeakerThreshold(distance);
    if (row.embeddingThresholdAtDistance) db->setEmbeddingThreshold(distance);

    if (row.speakerThresholdAtDistance) {
      // find* accept a distance equal to the threshold, assignment does not.
      EXPECT_EQ(db->findSpeaker(segment).id, std::optional<std::string>("1"));
    }
    // Runs after the lookup above, since this call may add a speaker or refine speaker 1 and so
    // change what a lookup finds.
    const auto answer = db->assignSpeaker(segment, row.duration);
    const auto after = *db->getSpeaker("1");
    switch (row.outcome) {
      case Outcome::refine:
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->id(), "1");
        EXPECT_EQ(after.rawEmbeddings().size(), 2u);
        EXPECT_EQ(after.updateCount(), 2);
        {
          // 0.9 of the history's mean direction, (1.6, 0.8) normalised, and 0.1 of the segment
          // (0.6, 0.8), normalised again.
          Vec refined(256, 0.0f);
          // Traced: (1.6, 0.8) normalised is (0.8944, 0.4472). Nine tenths of it plus a tenth of
          // (0.6, 0.8) gives (0.8650, 0.4825), whose length is 0.9905. Dividing by that length
          // gives these two values.
          refined[0] = 0.87332219f;
          refined[1] = 0.48714305f;
          const Vec& embedding = after.currentEmbedding();
          ASSERT_EQ(embedding.size(), 256u);
          // All 256 values are compared, so a refinement that leaks into axes neither vector
          // touches fails as well.
          for (std::size_t i = 0; i < 256; ++i) EXPECT_NEAR(embedding[i], refined[i], 1e-6f) << i;
        }
        EXPECT_EQ(after.duration(), 3.0f + row.duration);
        break;
      case Outcome::timeOnly:
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->id(), "1");
        EXPECT_EQ(after.rawEmbeddings().size(), 1u);
        EXPECT_EQ(after.updateCount(), 1);
        // Compared exactly, not within a tolerance: when only time is added the embedding must not
        // be recomputed at all, as even renormalising could change its last bits.
        EXPECT_EQ(after.currentEmbedding(), before.currentEmbedding());
        EXPECT_EQ(after.duration(), 3.0f + row.duration);
        EXPECT_GT(after.updatedAt(), before.updatedAt());
        break;
      case Outcome::created:
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->id(), "2");
        // The segment's time goes to the new speaker alone; speaker 1 keeps its 3 s.
        EXPECT_EQ(after.duration(), 3.0f);
        EXPECT_TRUE(log.contains(kCategory, "Created new speaker 2 (distance to closest: " +
                                                text::floatText(distance) + ")"));
        break;
      case Outcome::nothing:
        EXPECT_FALSE(answer.has_value());
        EXPECT_EQ(db->speakerCount(), 1);
        // Speech that is too short and matches no one is dropped. Its time is not credited to the
        // nearest speaker.
        EXPECT_EQ(after.duration(), 3.0f);
        EXPECT_TRUE(log.contains(kCategory, "Audio segment too short (" +
                                                text::floatText(row.duration) +
                                                "s) to create new speaker"));
        break;
    }
  }
}

TEST(SpeakerManager, RejectedAndDegenerateEmbeddings) {
  LogCapture log;
  auto db = pipelineDatabase();
  // One value short of the 256 that embeddings must have. Both wrong sizes come with 5 s of
  // speech, so length of speech cannot be the reason for the refusal.
  EXPECT_FALSE(db->assignSpeaker(axis(0, 255), 5.0f));
  EXPECT_FALSE(db->assignSpeaker(Vec{}, 5.0f));
  EXPECT_TRUE(log.contains(kCategory, "Invalid embedding size: 255"));
  EXPECT_TRUE(log.contains(kCategory, "Invalid embedding size: 0"));
  EXPECT_EQ(db->speakerCount(), 0);

  // A zero vector is infinitely far from everything: it founds a speaker with no history and
  // never joins one.
  const auto zero = db->assignSpeaker(Vec(256, 0.0f), 2.0f);
  // Two seconds is above the 1 s minimum, so the vector founds a speaker even though it has no
  // direction. A shorter segment would have given nothing.
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->currentEmbedding(), Vec(256, 0.0f));
  EXPECT_TRUE(zero->rawEmbeddings().empty());
  // An identical zero vector does not match the one stored as speaker 1, so it becomes speaker 2
  // instead of refining.
  EXPECT_EQ(db->assignSpeaker(Vec(256, 0.0f), 2.0f)->id(), "2");

  // A NaN distance never wins: the segment neither joins nor, when short, founds anyone.
  ASSERT_EQ(db->assignSpeaker(axis(0), 2.0f)->id(), "3");
  Vec nan = axis(0);
  nan[5] = kNaN;
  // Half a second is below the minimum for a new speaker. The two checks that follow show that
  // speaker 3, whose axis this vector otherwise shares, gained neither time nor an update.
  EXPECT_FALSE(db->assignSpeaker(nan, 0.5f));
  EXPECT_EQ(db->getSpeaker("3")->duration(), 2.0f);
  EXPECT_EQ(db->getSpeaker("3")->updateCount(), 1);
}

// Speaker 1 is put on axis 1 and speaker 2 on axis 0, so the order of arrival runs against the
// order of the axes and the tie cannot be settled by the axis number.
TEST(SpeakerManager, EqualDistancesGoToTheSpeakerThatCameFirst) {
  auto db = pipelineDatabase();
  ASSERT_EQ(db->assignSpeaker(axis(1), 2.0f)->id(), "1");
  ASSERT_EQ(db->assignSpeaker(axis(0), 2.0f)->id(), "2");
  Vec between(256, 0.0f);
  // Cosine 0.707 to both speakers, distance 0.293 to each. This is under both limits, so the
  // winner is refined, which the update count of speaker 2 then rules out for the loser.
  between[0] = between[1] = 1.0f;
  EXPECT_EQ(db->assignSpeaker(between, 2.0f)->id(), "1");
  EXPECT_EQ(db->getSpeaker("2")->updateCount(), 1);
  // Cosine distance is at most 2, so this limit lets both speakers through and the test is about
  // order: speaker 2 at distance 0 comes before speaker 1, although speaker 1 was stored first.
  const auto matches = db->findMatchingSpeakers(axis(0), 2.0f);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].id, "2");
  EXPECT_EQ(matches[1].id, "1");
  // Speaker 1 has 2 + 2 = 4 s after the tie and speaker 2 still has 2 s, so one of them passes the
  // test.
  EXPECT_EQ(db->findSpeakers([](const Speaker& s) { return s.duration() > 3; }),
            std::vector<std::string>{"1"});
}

TEST(SpeakerManager, TakeInSetsTheNextNumberFromTheSpeakersTakenIn) {
  LogCapture log;
  auto db = pipelineDatabase();
  // Covers three cases in one call: a numeric id, an id that is no number, and a numeric id whose
  // embedding has the wrong size.
  db->initializeKnownSpeakers({known("5", axis(0), false, 2), known("Alice", axis(1)),
                               known("9", axis(2, 128))});
  EXPECT_EQ(db->speakerIds(), (std::vector<std::string>{"5", "Alice"}));
  // One above the highest number actually taken in. The skipped speaker 9 does not count,
  // otherwise this would be 10, and Alice contributes no number.
  EXPECT_EQ(db->nextSpeakerId(), 6);
  EXPECT_TRUE(log.contains(kCategory, "Skipping speaker 9 - invalid embedding size: 128"));
  EXPECT_TRUE(log.contains(kCategory, "Initialized known speaker: 5 with 2 raw embeddings"));
  EXPECT_TRUE(log.contains(kCategory, "Initialized with 2 known speakers, next ID will be: 6"));
  EXPECT_EQ(db->assignSpeaker(axis(3), 2.0f)->id(), "6");

  auto names = pipelineDatabase();
  names->initializeKnownSpeakers({known("Alice", axis(1))});
  // When no id taken in reads as a number, numbering starts at 1.
  EXPECT_EQ(names->nextSpeakerId(), 1);
  // An empty take-in is allowed. It stores nothing and removes nothing, so Alice is still counted
  // below.
  names->initializeKnownSpeakers({});
  EXPECT_EQ(names->nextSpeakerId(), 1);
  EXPECT_EQ(names->speakerCount(), 1);
}

TEST(SpeakerManager, TakeInModesOnAnIdAlreadyPresent) {
  const struct {
    const char* name;
    Mode mode;
    bool presentIsPermanent;
    // Whether a permanent speaker already present is protected. The two overwrite rows on a
    // permanent speaker differ in this flag: true keeps Known 1, false replaces it with Given.
    bool preserve;
    const char* expectedName;
    // The stored speaker has 1 history entry and the one handed in has 3, so the count tells the
    // results apart: 1 means kept, 3 replaced and 4 merged.
    std::size_t expectedHistory;
    const char* message;
  } rows[] = {
      {"skip", Mode::skip, false, true, "Known 1", 1,
       "Speaker 1 is already initialized. Skipping new speaker."},
      {"merge", Mode::merge, false, true, "Given", 4,
       "Speaker 1 is already initialized. Merging with old speaker."},
      {"overwrite", Mode::overwrite, false, true, "Given", 3,
       "Speaker 1 is already initialized. Overwriting old speaker."},
      {"merge, permanent kept", Mode::merge, true, true, "Known 1", 1,
       "Failed to merge Speaker 1 into Speaker 1 because the existing speaker is permanent. "
       "Skipping"},
      {"overwrite, permanent kept", Mode::overwrite, true, true, "Known 1", 1,
       "Failed to overwrite Speaker 1 because it is permanent. Skipping"},
      {"overwrite, permanence not preserved", Mode::overwrite, true, false, "Given", 3,
       "Speaker 1 is already initialized. Overwriting old speaker."},
      {"reset keeping the permanent one skips it", Mode::reset, true, true, "Known 1", 1,
       "Failed to overwrite Speaker 1 because it is permanent. Skipping"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    auto db = pipelineDatabase();
    // Stored first through a plain take-in into an empty database, so the second call finds the
    // same id present and has to follow the mode of the row.
    db->initializeKnownSpeakers({known("1", axis(0), row.presentIsPermanent, 1)});
    Speaker given = known("1", axis(1), false, 3);
    given.setName("Given");
    // In the reset row the permanent speaker survives the emptying, so the id still clashes. It is
    // then handled as a refused overwrite, which is why that row expects the overwrite message.
    db->initializeKnownSpeakers({given}, row.mode, row.preserve);
    const auto present = db->getSpeaker("1");
    ASSERT_TRUE(present.has_value());
    EXPECT_EQ(present->name(), row.expectedName);
    EXPECT_EQ(present->rawEmbeddings().size(), row.expectedHistory);
    EXPECT_TRUE(log.contains(kCategory, row.message));
  }

  // Mode reset without preserving empties the database first.
  auto db = pipelineDatabase();
  db->initializeKnownSpeakers({known("1", axis(0), true), known("2", axis(1))});
  // Speaker 1 is permanent, yet it goes too: with preserving switched off a reset spares no one.
  db->initializeKnownSpeakers({known("3", axis(2))}, Mode::reset, false);
  EXPECT_EQ(db->speakerIds(), std::vector<std::string>{"3"});
}

// A take-in that does not empty the database, or that skips a present speaker, can set the next
// number to an id still stored; creation moves on to the first free number instead of
// replacing that speaker.
TEST(SpeakerManager, NewSpeakersNeverTakeAnIdInUse) {
  const struct {
    const char* name;
    std::function<void(SpeakerManager&)> setUp;
    // The first free number at or after the next number. In the first row taking in speaker 1 sets
    // the next number to 2; 2 and 3 are in use, so the new speaker becomes 4.
    const char* expectedId;
  } rows[] = {
      {"overwrite of speaker 1 among 1..3",
       [](SpeakerManager& db) {
         for (std::size_t i = 0; i < 3; ++i) db.assignSpeaker(axis(10 + i), 2.0f);
         db.initializeKnownSpeakers({known("1", axis(10))}, Mode::overwrite);
       },
       "4"},
      {"skipped present speaker",
       [](SpeakerManager& db) {
         db.assignSpeaker(axis(10), 2.0f);
         // Speaker 1 is skipped, so no number is taken in and the next number falls back to 1,
         // which is still in use. Creation has to step past it to 2.
         db.initializeKnownSpeakers({known("1", axis(11))}, Mode::skip);
       },
       "2"},
      {"an id that reads as the number",
       [](SpeakerManager& db) {
         db.upsertSpeaker("007", axis(10), 1.0f, {}, 1);
         db.reset(true);  // not permanent: emptied, next number 1
         // The stored text is "+1", not "1", but it reads as the number 1. Comparing ids only as
         // text would call 1 free and leave two speakers with the same number.
         db.upsertSpeaker("+1", axis(11), 1.0f, {}, 1);
         db.initializeKnownSpeakers({}, Mode::skip);  // next number back to 1
       },
       "2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto db = pipelineDatabase();
    row.setUp(*db);
    const auto before = db->getSpeakerList();
    // Axis 100 is at a right angle to the stored speakers, so the distance is 1, beyond the
    // joining limit. With 2 s of speech this must found a speaker.
    const auto created = db->assignSpeaker(axis(100), 2.0f);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->id(), row.expectedId);
    // The count catches a new speaker that replaced a stored one, and the loop below catches one
    // whose embedding was changed on the way.
    EXPECT_EQ(db->speakerCount(), static_cast<std::int64_t>(before.size()) + 1);
    for (const auto& s : before) {
      EXPECT_EQ(db->getSpeaker(s.id())->currentEmbedding(), s.currentEmbedding());
    }
  }
}

TEST(SpeakerManager, NumbersAtTheTopOfTheRangeLeaveNoNextNumber) {
  LogCapture log;
  auto db = pipelineDatabase();
  db->upsertSpeaker("9223372036854775807", axis(0), 1.0f, {}, 1);
  // One above the largest 64-bit number does not exist, so the next number stays at the largest,
  // which is already in use.
  EXPECT_EQ(db->nextSpeakerId(), std::numeric_limits<std::int64_t>::max());
  // The numbers below the imported one are free: new speakers take them, from 1 on.
  EXPECT_EQ(db->assignSpeaker(axis(5), 2.0f)->id(), "1");
  EXPECT_EQ(db->assignSpeaker(axis(6), 2.0f)->id(), "2");
  EXPECT_EQ(db->speakerCount(), 3);
  // The highest number is not lowered when numbering starts again from 1.
  EXPECT_EQ(db->highestSpeakerId(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(db->getSpeaker("9223372036854775807")->currentEmbedding(), axis(0));
  EXPECT_FALSE(log.contains(kCategory, "No free speaker id left; speaker not created"));

  // The same when the top number itself is still free: it is used once, then 1 on.
  auto top = pipelineDatabase();
  // One below the largest number, so the next number is the largest itself and is still free for
  // one speaker.
  top->upsertSpeaker("9223372036854775806", axis(0), 1.0f, {}, 1);
  EXPECT_EQ(top->assignSpeaker(axis(5), 2.0f)->id(), "9223372036854775807");
  EXPECT_EQ(top->assignSpeaker(axis(6), 2.0f)->id(), "1");
}

TEST(SpeakerManager, PermanenceMergingAndPairs) {
  LogCapture log;
  auto db = pipelineDatabase();
  // Speakers 1 and 2 are at distance 0.1 and make the one mergeable pair. Speaker 3 is at a right
  // angle to both and must not turn up in a pair.
  db->initializeKnownSpeakers({known("1", axis(0), false, 2), known("2", atCosine(0, 1, 0.9), false, 3),
                               known("3", axis(5))});
  db->makeSpeakerPermanent("2");
  db->makeSpeakerPermanent("nobody");
  EXPECT_TRUE(log.contains(kCategory, "Marking speaker 2 as permanent."));
  EXPECT_TRUE(log.contains(kCategory, "Failed to mark speaker nobody as permanent (speaker not found)."));
  EXPECT_EQ(db->permanentSpeakerIds(), std::vector<std::string>{"2"});

  using Pair = SpeakerManager::MergePair;
  // A pair names the source first and then the speaker that is kept. Permanence decides the
  // direction here.
  EXPECT_EQ(db->findMergeablePairs(), (std::vector<Pair>{{"1", "2"}}));  // into the permanent one
  db->revokePermanence("2");
  // With neither speaker permanent the direction turns round and speaker 2 goes into speaker 1.
  EXPECT_EQ(db->findMergeablePairs(), (std::vector<Pair>{{"2", "1"}}));
  db->makeSpeakerPermanent("1");
  db->makeSpeakerPermanent("2");
  EXPECT_TRUE(db->findMergeablePairs().empty());
  EXPECT_TRUE(log.contains(kCategory, "findMergeablePairs: Skipping 1 and 2 as both are permanent"));
  // With the flag off, a pair of two permanent speakers is reported after all. The missing first
  // argument leaves the distance limit at the database's own choice.
  EXPECT_EQ(db->findMergeablePairs(std::nullopt, false), (std::vector<Pair>{{"1", "2"}}));
  db->resetPermanentFlags();
  EXPECT_TRUE(db->permanentSpeakerIds().empty());

  log.clear();
  // Merging a speaker into itself or into an unknown id must change nothing. A self-merge carried
  // out literally would double the speaker and then remove it; the count of 3 below and the totals
  // after the real merge would show that.
  db->mergeSpeaker("2", "2");
  db->mergeSpeaker("2", "nobody");
  db->makeSpeakerPermanent("2");
  // Drops the line logged by marking speaker 2, so that the check for an empty log covers the
  // refused merge alone.
  log.clear();
  db->mergeSpeaker("2", "1", "Merged", true);  // permanent source: nothing
  EXPECT_TRUE(log.messages(kCategory).empty());
  EXPECT_EQ(db->speakerCount(), 3);
  // The same call with the protection switched off. History adds up to 2 + 3 = 5 entries and time
  // to 3 + 3 = 6 s.
  db->mergeSpeaker("2", "1", "Merged", false);
  EXPECT_FALSE(db->hasSpeaker("2"));
  const auto merged = *db->getSpeaker("1");
  EXPECT_EQ(merged.name(), "Merged");
  EXPECT_EQ(merged.rawEmbeddings().size(), 5u);
  EXPECT_EQ(merged.duration(), 6.0f);
  // The source was permanent and the speaker it went into was not: the mark is not carried over by
  // a merge.
  EXPECT_FALSE(merged.isPermanent());
}

TEST(SpeakerManager, Removal) {
  LogCapture log;
  auto db = pipelineDatabase();
  db->initializeKnownSpeakers({known("1", axis(0), true), known("2", axis(1)), known("3", axis(2))});
  db->removeSpeaker("1", true);
  EXPECT_TRUE(db->hasSpeaker("1"));
  EXPECT_TRUE(log.contains(kCategory, "Failed to remove speaker: 1 (Speaker is permanent)"));
  db->removeSpeaker("4");
  EXPECT_TRUE(log.contains(kCategory, "Failed to remove speaker: 4 (Speaker not found)"));
  // The test matches speakers 1 and 2, but only 2 is removed, because permanent speakers are kept
  // unless the caller says otherwise.
  db->removeSpeakers([](const Speaker& s) { return s.id() != "3"; });
  EXPECT_EQ(db->speakerIds(), (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(log.contains(kCategory, "Removing speaker 2 based on predicate"));

  db->upsertSpeaker("5", axis(5), 1.0f, {}, 1);
  db->removeSpeakersInactive(0.0, true);  // everyone was last updated before this call
  EXPECT_EQ(db->speakerIds(), std::vector<std::string>{"1"});
  EXPECT_TRUE(log.contains(kCategory, "Removing speaker 5 due to inactivity"));
  // Permanence gives no protection in this call. Speaker 1 stays because it was updated within the
  // last hour.
  db->removeSpeakersInactive(3600.0, false);
  EXPECT_TRUE(db->hasSpeaker("1"));
  // The form that takes a date. A date one second ahead makes everyone older than it, so with
  // protection off even the permanent speaker goes.
  db->removeSpeakersInactive(std::chrono::system_clock::now() + 1s, false);
  EXPECT_EQ(db->speakerCount(), 0);
  db->upsertSpeaker("6", axis(5), 1.0f, {}, 1);
  db->removeSpeaker("6", false);
  EXPECT_TRUE(log.contains(kCategory, "Removing speaker: 6"));
}

// Inactivity means last updated strictly before the date: a speaker updated at that very moment
// stays.
TEST(SpeakerManager, InactivityIsStrictlyBeforeTheDate) {
  const SpeakerDate at = std::chrono::system_clock::now() - 1h;
  // The dates are one clock tick apart, the smallest step there is, so a comparison that is off by
  // equality fails one of the rows: the same moment keeps the speaker, one tick later removes it,
  // one tick earlier keeps it.
  for (const auto& [since, kept] : {std::pair{at, true}, std::pair{at + SpeakerDate::duration(1), false},
                                    std::pair{at - SpeakerDate::duration(1), true}}) {
    auto db = pipelineDatabase();
    // The last update is passed in explicitly instead of being taken from the clock, which is what
    // makes a test of exact equality possible.
    db->upsertSpeaker("1", axis(0), 1.0f, {}, 1, at, at);
    db->removeSpeakersInactive(since, false);
    EXPECT_EQ(db->hasSpeaker("1"), kept) << (since - at).count();
  }
}

TEST(SpeakerManager, UpsertAndReset) {
  LogCapture log;
  auto db = pipelineDatabase();
  // An insert follows three rules an update does not: the embedding is normalised, the id becomes
  // the name, and the number moves the next number to 11.
  db->upsertSpeaker("10", scaled(axis(0), 4), 2.0f, {}, 3);
  EXPECT_TRUE(log.contains(kCategory, "Inserted new speaker: 10"));
  EXPECT_EQ(db->nextSpeakerId(), 11);
  auto inserted = *db->getSpeaker("10");
  EXPECT_EQ(inserted.name(), "10");
  EXPECT_EQ(inserted.currentEmbedding(), axis(0));  // normalised on insertion
  EXPECT_EQ(inserted.updateCount(), 3);

  db->makeSpeakerPermanent("10");
  const auto created = inserted.createdAt();
  // Updates a permanent speaker with no dates and with false for permanence. The creation date and
  // the permanent mark must both survive; the false does not revoke the mark.
  db->upsertSpeaker("10", Vec{3, 4}, 5.0f, {}, 7, std::nullopt, std::nullopt, false);
  EXPECT_TRUE(log.contains(kCategory, "Updated existing speaker: 10"));
  const auto updated = *db->getSpeaker("10");
  // Neither normalised nor held to 256 values. A caller that updates a record is responsible for
  // the form of the embedding.
  EXPECT_EQ(updated.currentEmbedding(), (Vec{3, 4}));  // as given
  EXPECT_TRUE(updated.isPermanent());
  EXPECT_EQ(updated.createdAt(), created);
  EXPECT_EQ(updated.name(), "10");
  EXPECT_EQ(updated.duration(), 5.0f);

  // Upserting a speaker object stores a new record named by its id.
  Speaker named("3", "Named", axis(3));
  db->upsertSpeaker(named);
  EXPECT_EQ(db->getSpeaker("3")->name(), "3");
  db->upsertSpeaker("7", axis(7), 1.0f, {}, 1);
  db->makeSpeakerPermanent("3");
  db->revokePermanence("10");

  // Speakers 7 and 10 go and the permanent 3 stays. Both the next and the highest number are
  // worked out again from what is left, so they fall from 11 and 10 to 4 and 3.
  db->reset(true);
  EXPECT_EQ(db->speakerIds(), std::vector<std::string>{"3"});
  EXPECT_EQ(db->nextSpeakerId(), 4);
  EXPECT_EQ(db->highestSpeakerId(), 3);
  EXPECT_EQ(db->assignSpeaker(axis(50), 2.0f)->id(), "4");
  // Without the argument permanent speakers are removed too and numbering starts from the
  // beginning.
  db->reset();
  EXPECT_EQ(db->speakerCount(), 0);
  EXPECT_EQ(db->nextSpeakerId(), 1);
  EXPECT_EQ(db->highestSpeakerId(), 0);
  EXPECT_TRUE(log.contains(kCategory, "Speaker database reset"));
}

TEST(SpeakerManager, ReassignSegment) {
  LogCapture log;
  auto db = pipelineDatabase();
  // Speaker 2 starts with 50 history entries, so that the moved segment would push one out if the
  // move trimmed the history.
  db->initializeKnownSpeakers({known("1", axis(0), false, 2), known("2", axis(1), false, 50)});
  const auto source = *db->getSpeaker("1");
  const Uuid segment = source.rawEmbeddings()[1].segmentId();
  EXPECT_TRUE(db->reassignSegment(segment, "1", "2"));
  EXPECT_TRUE(log.contains(kCategory, "✅ Reassigned segment " + segment.uuidString() +
                                          " from 1 to 2"));
  const auto from = *db->getSpeaker("1");
  const auto to = *db->getSpeaker("2");
  EXPECT_EQ(from.rawEmbeddings().size(), 1u);
  EXPECT_EQ(to.rawEmbeddings().size(), 51u);  // not held to 50
  EXPECT_EQ(to.rawEmbeddings().back().segmentId(), segment);
  // A move transfers the entry and nothing else on the source side: its embedding is not
  // recomputed from the remaining history and its update date stays.
  EXPECT_EQ(from.currentEmbedding(), source.currentEmbedding());
  EXPECT_EQ(from.updatedAt(), source.updatedAt());

  // The segment left speaker 1 in the first move, so repeating the call finds nothing to move and
  // returns false.
  EXPECT_FALSE(db->reassignSegment(segment, "1", "2"));
  EXPECT_TRUE(log.contains(kCategory, "Segment " + segment.uuidString() + " not found in speaker 1"));
  // The segment is missing from speaker 1 as well, but the message is about the speakers: their
  // presence is checked before the segment is looked for.
  EXPECT_FALSE(db->reassignSegment(segment, "1", "9"));
  EXPECT_TRUE(log.contains(kCategory, "One or both speakers not found: from=1, to=9"));
}

TEST(SpeakerManager, QueriesSortIdsAsTextAndHandOutCopies) {
  auto db = pipelineDatabase();
  for (std::size_t i = 0; i < 11; ++i) db->assignSpeaker(axis(i), 2.0f);
  // Ids are compared as text, so 10 and 11 come before 2. Eleven speakers are needed for text
  // order and number order to differ.
  const std::vector<std::string> sorted = {"1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"};
  EXPECT_EQ(db->speakerIds(), sorted);
  EXPECT_EQ(db->getCurrentSpeakerNames(), sorted);
  EXPECT_EQ(db->getSpeakerList().front().id(), "1");
  // The list of speakers keeps the order of creation. In text order speaker 9 would be last.
  EXPECT_EQ(db->getSpeakerList().back().id(), "11");
  EXPECT_EQ(db->getAllSpeakers().size(), 11u);

  auto copy = *db->getSpeaker("4");
  copy.setName("changed");
  // Changes a speaker that was handed out. If it shared data with the database, the stored name
  // and embedding checked next would have changed too.
  copy.setCurrentEmbedding({});
  EXPECT_EQ(db->getSpeaker("4")->name(), "Speaker 4");
  EXPECT_EQ(db->getAllSpeakers().at("4").currentEmbedding(), axis(3));
  EXPECT_FALSE(db->getSpeaker("12").has_value());

  // Speakers handed in are copies as well.
  Speaker given = known("20", axis(20));
  db->initializeKnownSpeakers({given});
  given.setName("later");
  EXPECT_EQ(db->getSpeaker("20")->name(), "Known 20");
}

TEST(SpeakerManager, GlobalStatistics) {
  LogCapture log;
  auto db = pipelineDatabase();
  const auto empty = db->getGlobalSpeakerStats();
  EXPECT_EQ(empty.totalSpeakers, 0);
  EXPECT_EQ(empty.averageConfidence, 0.0f);
  // An empty database returns zeros and logs no statistics.
  EXPECT_TRUE(log.messages(kCategory).empty());

  // The durations 1.25 and 2.0 and their sum are exact in binary, so the total can be compared
  // without a tolerance.
  db->upsertSpeaker("1", axis(0), 1.25f, {}, 5);
  db->upsertSpeaker("2", axis(1), 2.0f, {RawEmbedding(Uuid(), axis(1), SpeakerDate())}, 25);
  const auto stats = db->getGlobalSpeakerStats();
  EXPECT_EQ(stats.totalSpeakers, 2);
  EXPECT_EQ(stats.totalDuration, 3.25f);
  // The counts 5 and 25 give a raw confidence of 1.5, which is what the log line shows. The
  // returned value is held to 1.
  EXPECT_EQ(stats.averageConfidence, 1.0f);
  EXPECT_EQ(stats.speakersWithHistory, 1);
  EXPECT_TRUE(log.contains(kCategory, "Global stats - Speakers: 2, Duration: 3.2s, Avg confidence: "
                                      "1.50, With history: 1"));
}

// A caller's function that throws leaves the database exactly as it was.
TEST(SpeakerManager, AThrowingCallerFunctionLeavesTheDatabaseAsItWas) {
  auto db = pipelineDatabase();
  for (std::size_t i = 0; i < 3; ++i) db->assignSpeaker(axis(i), 2.0f);
  const auto before = db->getSpeakerList();
  const std::map<std::string, std::string> names{{"1", "Ann"}, {"2", "Bo"}};  // no "3"
  // Speaker 2 matches before speaker 3 makes the lookup throw. Removing speakers during the walk
  // would already have lost speaker 2, so the matches have to be collected first and removed
  // after.
  EXPECT_THROW(db->removeSpeakers([&](const Speaker& s) { return names.at(s.id()) == "Bo"; }),
               std::out_of_range);
  // Repeated with permanent speakers unprotected, so both settings are covered.
  EXPECT_THROW(
      db->removeSpeakers([&](const Speaker& s) { return names.at(s.id()) == "Bo"; }, false),
      std::out_of_range);
  EXPECT_THROW((void)db->findSpeakers([&](const Speaker& s) { return names.at(s.id()) == "Bo"; }),
               std::out_of_range);
  EXPECT_THROW(db->updateSpeaker("3",
                                 [&](Speaker& s) {
                                   // Set before the throw on purpose: the new duration must be
                                   // discarded although the function had already assigned it.
                                   s.setDuration(99.0f);
                                   s.setName(names.at(s.id()));
                                 }),
               std::out_of_range);
  const auto after = db->getSpeakerList();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(db->speakerCount(), 3);
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].id(), before[i].id());
    EXPECT_EQ(after[i].name(), before[i].name());
    EXPECT_EQ(after[i].currentEmbedding(), before[i].currentEmbedding());
    EXPECT_EQ(after[i].duration(), before[i].duration());
    EXPECT_EQ(after[i].rawEmbeddings().size(), before[i].rawEmbeddings().size());
  }
  // Without a throw the same test works as ever.
  db->removeSpeakers([](const Speaker& s) { return s.id() == "2"; });
  EXPECT_EQ(db->speakerIds(), (std::vector<std::string>{"1", "3"}));
}

// A stored speaker can be changed where it stands; unlike a take-in, the numbering stays.
TEST(SpeakerManager, UpdatingAStoredSpeakerLeavesTheNumberingAlone) {
  LogCapture log;
  auto db = pipelineDatabase();
  for (std::size_t i = 0; i < 5; ++i) db->assignSpeaker(axis(i), 2.0f);
  ASSERT_EQ(db->nextSpeakerId(), 6);
  const auto created = db->getSpeaker("1")->createdAt();
  // The function may change several fields at once, and they are stored together when it returns.
  // The id, creation date and embedding were not touched and are checked to be the same.
  EXPECT_TRUE(db->updateSpeaker("1", [](Speaker& s) {
    s.setName("Alice");
    s.setIsPermanent(true);
    s.setDuration(7.5f);
  }));
  EXPECT_TRUE(log.contains(kCategory, "Updated speaker in place: 1"));
  const auto alice = *db->getSpeaker("1");
  EXPECT_EQ(alice.name(), "Alice");
  EXPECT_TRUE(alice.isPermanent());
  EXPECT_EQ(alice.duration(), 7.5f);
  EXPECT_EQ(alice.createdAt(), created);
  EXPECT_EQ(alice.currentEmbedding(), axis(0));
  EXPECT_EQ(db->nextSpeakerId(), 6);
  EXPECT_EQ(db->highestSpeakerId(), 5);
  EXPECT_EQ(db->speakerIds(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(db->getSpeakerList().front().id(), "1");  // keeps its place in the visit order
  // Creation carries on from 6 as if there had been no update. A take-in of speaker 1 would have
  // set the next number to 2 first.
  EXPECT_EQ(db->assignSpeaker(axis(9), 2.0f)->id(), "6");

  // Unknown ids and results holding NaN change nothing.
  EXPECT_FALSE(db->updateSpeaker("42", [](Speaker& s) { s.setName("nobody"); }));
  EXPECT_TRUE(log.contains(kCategory, "Failed to update speaker: 42 (Speaker not found)"));
  EXPECT_FALSE(db->updateSpeaker("2", [](Speaker& s) {
    Vec bad = axis(1);
    bad[3] = kNaN;
    // The name is valid and set first. It must be dropped together with the bad embedding, so the
    // result is accepted or refused as a whole.
    s.setName("Bad");
    s.setCurrentEmbedding(bad);
  }));
  EXPECT_EQ(db->getSpeaker("2")->name(), "Speaker 2");
  EXPECT_EQ(db->getSpeaker("2")->currentEmbedding(), axis(1));
}

// Embeddings with NaN or infinity are refused as ones of the wrong size are: nothing changes,
// the refusal is logged, and the database can still be saved.
TEST(SpeakerManager, NonFiniteEmbeddingsAreRefusedAndLogged) {
  LogCapture log;
  Vec nan = axis(0);
  nan[7] = kNaN;
  Vec inf = axis(1);
  inf[0] = kInf;
  // The NaN sits in the history, while the speaker's own embedding is good. This checks that
  // history entries are examined as well.
  const std::vector<RawEmbedding> badHistory{RawEmbedding(Uuid(), nan, SpeakerDate())};
  auto db = pipelineDatabase();
  // The only speaker, on axis 2. The rows run one after another on this same database, so each
  // must leave it untouched for the next.
  db->assignSpeaker(axis(2), 2.0f);
  const struct {
    const char* name;
    std::function<void(SpeakerManager&)> call;
    const char* message;
  } rows[] = {
      {"assignment of NaN", [&](SpeakerManager& d) { EXPECT_FALSE(d.assignSpeaker(nan, 5.0f)); },
       "Invalid embedding: contains NaN or Inf"},
      {"assignment of infinity",
       [&](SpeakerManager& d) { EXPECT_FALSE(d.assignSpeaker(inf, 5.0f)); },
       "Invalid embedding: contains NaN or Inf"},
      {"take-in", [&](SpeakerManager& d) { d.initializeKnownSpeakers({known("8", inf)}); },
       "Skipping speaker 8 - embedding contains NaN or Inf"},
      {"take-in with a NaN history",
       [&](SpeakerManager& d) {
         Speaker s = known("9", axis(9));
         s.setRawEmbeddings(badHistory);
         d.initializeKnownSpeakers({s}, Mode::overwrite);
       },
       "Skipping speaker 9 - embedding contains NaN or Inf"},
      {"upsert of a new id", [&](SpeakerManager& d) { d.upsertSpeaker("5", nan, 1.0f, {}, 1); },
       "Failed to upsert speaker 5: embedding contains NaN or Inf"},
      {"upsert of a known id", [&](SpeakerManager& d) { d.upsertSpeaker("1", inf, 1.0f, {}, 1); },
       "Failed to upsert speaker 1: embedding contains NaN or Inf"},
      {"upsert with a NaN history",
       [&](SpeakerManager& d) { d.upsertSpeaker("1", axis(2), 1.0f, badHistory, 1); },
       "Failed to upsert speaker 1: embedding contains NaN or Inf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Two pairs of rows expect the same text, so without clearing, a message from an earlier row
    // could satisfy a later one.
    log.clear();
    EXPECT_NO_THROW(row.call(*db));
    EXPECT_TRUE(log.contains(kCategory, row.message));
    EXPECT_EQ(db->speakerIds(), std::vector<std::string>{"1"});
    EXPECT_EQ(db->getSpeaker("1")->currentEmbedding(), axis(2));
    EXPECT_EQ(db->getSpeaker("1")->rawEmbeddings().size(), 1u);
    // Writing a speaker out as JSON stands for saving: a NaN or infinity that slipped into a
    // stored record would show up here.
    for (const auto& s : db->getSpeakerList()) EXPECT_NO_THROW((void)s.toJSON());
  }
}

// Speech durations that are NaN, infinite or negative, beside good ones: the refused rows carry
// the text the refusal reports the duration with.
const struct DurationRow {
  const char* name;
  float duration;
  const char* refusedAs;  // nullptr for a duration that is taken
} kDurationRows[] = {
    {"NaN", kNaN, "nan"},
    {"+inf", kInf, "inf"},
    {"-inf", -kInf, "-inf"},
    {"negative", -2.5f, "-2.5"},
    {"least negative", -std::numeric_limits<float>::denorm_min(), "-1e-45"},
    {"zero", 0.0f, nullptr},
    {"shorter than a new speaker needs", 0.5f, nullptr},
    {"long", 2.5f, nullptr},
};

// A bad speech duration is refused as a bad embedding is, on every path of assignment: the
// speaker it would join keeps its time, count and history, no speaker is founded, the refusal
// is logged, and the database can still be saved. Good durations, zero among them, are taken.
TEST(SpeakerManager, AssignmentRefusesDurationsThatAreNotANumberInfiniteOrNegative) {
  // The branch a good duration would take. A bad one must be refused in all three, so the check
  // cannot sit in just one of them.
  enum class Path { refine, timeOnly, unmatched };
  const struct {
    const char* name;
    Vec segment;
    Path path;
  } paths[] = {
      {"joins and refines", axis(0), Path::refine},
      {"joins and adds time only", atCosine(0, 1, 0.3), Path::timeOnly},
      {"joins no one", axis(5), Path::unmatched},
  };
  for (const auto& row : kDurationRows) {
    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(row.name) + ", " + path.name);
      LogCapture log;
      auto db = pipelineDatabase();
      // Speaker 1 holds 3 s and one history entry. Against it the three segments lie at distances
      // 0, 0.7 and 1, one for each path.
      ASSERT_TRUE(db->assignSpeaker(axis(0), 3.0f).has_value());
      const Speaker before = *db->getSpeaker("1");
      const auto answer = db->assignSpeaker(path.segment, row.duration);
      const Speaker after = *db->getSpeaker("1");
      for (const auto& s : db->getSpeakerList()) EXPECT_NO_THROW((void)s.toJSON());

      if (row.refusedAs != nullptr) {
        EXPECT_FALSE(answer.has_value());
        EXPECT_TRUE(
            log.contains(kCategory, std::string("Invalid speech duration: ") + row.refusedAs));
        EXPECT_EQ(db->speakerIds(), std::vector<std::string>{"1"});
        // A refused segment does not use up a number: the next speaker would still be 2.
        EXPECT_EQ(db->nextSpeakerId(), 2);
        EXPECT_EQ(after.duration(), 3.0f);
        EXPECT_EQ(after.updateCount(), 1);
        EXPECT_EQ(after.rawEmbeddings().size(), 1u);
        EXPECT_EQ(after.currentEmbedding(), before.currentEmbedding());
        EXPECT_EQ(after.updatedAt(), before.updatedAt());
        continue;
      }
      EXPECT_FALSE(log.contains(kCategory, "Invalid speech duration"));
      switch (path.path) {
        case Path::refine:
        case Path::timeOnly:
          ASSERT_TRUE(answer.has_value());
          EXPECT_EQ(answer->id(), "1");
          // The 1 s minimum applies to founding a speaker only. Durations of 0 and 0.5 s join an
          // existing one and are added as they are.
          EXPECT_EQ(after.duration(), 3.0f + row.duration);
          // Even a segment of zero length refines the embedding and counts as an update when it is
          // close enough.
          EXPECT_EQ(after.updateCount(), path.path == Path::refine ? 2 : 1);
          break;
        case Path::unmatched:
          // The limit is read from the database, so this follows its setting. With 1 s, the 2.5 s
          // row founds speaker 2 and the rows of 0 and 0.5 s give nothing.
          if (row.duration >= db->minSpeechDuration()) {
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->id(), "2");
            EXPECT_EQ(answer->duration(), row.duration);
          } else {
            EXPECT_FALSE(answer.has_value());
            EXPECT_EQ(db->speakerCount(), 1);
          }
          EXPECT_EQ(after.duration(), 3.0f);
          break;
      }
    }
  }
}

// The other ways a duration reaches a stored speaker (the take-in in every mode that stores,
// the upserts, the change in place) refuse the same durations, with nothing changed; good ones
// are stored as before.
TEST(SpeakerManager, BadDurationsAreRefusedWhereverTheyWouldBeStored) {
  // Takes its own copy of the speaker, changes the duration and hands it back, so a row can build
  // its argument in one expression.
  const auto withDuration = [](Speaker s, float duration) {
    s.setDuration(duration);
    return s;
  };
  const struct {
    const char* name;
    std::function<void(SpeakerManager&, float)> call;
    std::string refusal;  // followed by the duration's text
    std::string storedId;
    // Most ways replace the duration, so a good one comes back as given. A merge adds it to the 3
    // s of speaker 1: 2.5 is stored as 5.5.
    std::function<float(float)> storedDuration;  // of a good duration
  } calls[] = {
      {"take-in of a new id",
       [&](SpeakerManager& d, float t) {
         d.initializeKnownSpeakers({withDuration(known("8", axis(8)), t)});
       },
       "Skipping speaker 8 - invalid duration: ", "8", [](float t) { return t; }},
      {"take-in merging into a stored speaker",
       [&](SpeakerManager& d, float t) {
         // Speaker 1 is made permanent before each call, so protection must be off here. Otherwise
         // a good duration would be skipped as well and never reach the store.
         d.initializeKnownSpeakers({withDuration(known("1", axis(0)), t)}, Mode::merge, false);
       },
       "Skipping speaker 1 - invalid duration: ", "1", [](float t) { return 3.0f + t; }},
      {"take-in overwriting a stored speaker",
       [&](SpeakerManager& d, float t) {
         d.initializeKnownSpeakers({withDuration(known("1", axis(0)), t)}, Mode::overwrite, false);
       },
       "Skipping speaker 1 - invalid duration: ", "1", [](float t) { return t; }},
      {"take-in resetting first, keeping permanent speakers",
       [&](SpeakerManager& d, float t) {
         // Protection stays on, so speaker 1 survives the emptying and the refused rows can still
         // expect it to be the one speaker stored.
         d.initializeKnownSpeakers({withDuration(known("8", axis(8)), t)}, Mode::reset, true);
       },
       "Skipping speaker 8 - invalid duration: ", "8", [](float t) { return t; }},
      {"upsert of a new id",
       [](SpeakerManager& d, float t) { d.upsertSpeaker("5", axis(5), t, {}, 1); },
       "Failed to upsert speaker 5: invalid duration ", "5", [](float t) { return t; }},
      {"upsert of a stored id",
       [](SpeakerManager& d, float t) { d.upsertSpeaker("1", axis(0), t, {}, 1); },
       "Failed to upsert speaker 1: invalid duration ", "1", [](float t) { return t; }},
      {"upsert of a speaker",
       [&](SpeakerManager& d, float t) { d.upsertSpeaker(withDuration(known("1", axis(0)), t)); },
       "Failed to upsert speaker 1: invalid duration ", "1", [](float t) { return t; }},
      {"change in place",
       [](SpeakerManager& d, float t) {
         // The result must be true for finite durations from zero up and false for the rest. NaN
         // and the infinities are ruled out by the first half, negative numbers by the second.
         EXPECT_EQ(d.updateSpeaker("1", [&](Speaker& s) { s.setDuration(t); }),
                   std::isfinite(t) && t >= 0.0f);
       },
       "Failed to update speaker 1: invalid duration ", "1", [](float t) { return t; }},
  };
  for (const auto& row : kDurationRows) {
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(row.name) + ", " + call.name);
      LogCapture log;
      auto db = pipelineDatabase();
      ASSERT_TRUE(db->assignSpeaker(axis(0), 3.0f).has_value());
      // Needed by the reset row, which would otherwise remove speaker 1 before the bad speaker is
      // even looked at.
      db->makeSpeakerPermanent("1");
      const Speaker before = *db->getSpeaker("1");
      EXPECT_NO_THROW(call.call(*db, row.duration));
      for (const auto& s : db->getSpeakerList()) EXPECT_NO_THROW((void)s.toJSON());

      if (row.refusedAs != nullptr) {
        EXPECT_TRUE(log.contains(kCategory, call.refusal + row.refusedAs));
        EXPECT_EQ(db->speakerIds(), std::vector<std::string>{"1"});
        const Speaker after = *db->getSpeaker("1");
        EXPECT_EQ(after.duration(), 3.0f);
        EXPECT_EQ(after.name(), before.name());
        EXPECT_EQ(after.updateCount(), before.updateCount());
        EXPECT_EQ(after.rawEmbeddings().size(), before.rawEmbeddings().size());
        // The update date must not move either: a refused call that touched it would make the
        // speaker look active to the removal of inactive ones.
        EXPECT_EQ(after.updatedAt(), before.updatedAt());
        continue;
      }
      EXPECT_FALSE(log.contains(kCategory, "invalid duration"));
      const auto stored = db->getSpeaker(call.storedId);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->duration(), call.storedDuration(row.duration));
    }
  }
}

// Update counts near the ends of the 64-bit range (from a stored record or an upsert) are held
// there when added to, in the statistics, a refinement and a merge.
TEST(SpeakerManager, UpdateCountsSaturateInsteadOfOverflowing) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  auto db = pipelineDatabase();
  // Each upsert carries the largest count there is, so adding anything at all to it goes out of
  // range.
  db->upsertSpeaker("1", axis(0), 1.0f, {RawEmbedding(Uuid(), axis(0), SpeakerDate())}, kMax);
  db->upsertSpeaker("2", axis(1), 1.0f, {RawEmbedding(Uuid(), axis(1), SpeakerDate())}, kMax);
  // A wrapped sum of the two counts would be -2 and give a negative average instead of one held at
  // 1.
  EXPECT_EQ(db->getGlobalSpeakerStats().averageConfidence, 1.0f);  // the sum did not wrap
  // The lower end needs its own pair: two of the smallest counts would wrap to 0, which looks like
  // a harmless value.
  db->upsertSpeaker("3", axis(2), 1.0f, {}, kMin);
  db->upsertSpeaker("4", axis(3), 1.0f, {}, kMin);

  // Distance 0 to speaker 1, so the refinement adds one to a count already at its maximum.
  ASSERT_EQ(db->assignSpeaker(axis(0), 2.0f)->id(), "1");  // refines speaker 1
  EXPECT_EQ(db->getSpeaker("1")->updateCount(), kMax);
  db->mergeSpeaker("2", "1");
  EXPECT_EQ(db->getSpeaker("1")->updateCount(), kMax);
  // Adds two counts at the minimum. The result stays at the minimum and does not jump to the upper
  // end.
  db->mergeSpeaker("4", "3");
  EXPECT_EQ(db->getSpeaker("3")->updateCount(), kMin);
}

}  // namespace
}  // namespace tessaphon
