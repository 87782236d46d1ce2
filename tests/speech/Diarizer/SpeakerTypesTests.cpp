// Speaker profiles: creation, the history and its capacity, the update, merge and removal
// rules, snapshots and their ids, and the JSON forms.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "speech/Diarizer/Clustering/SpeakerTypes.h"
#include "speech/Diarizer/Core/DiarizerCoding.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"
#include "tests/speech/Diarizer/DiarizerTestSupport.h"

namespace tessaphon {
namespace {

using testing::axis;
using testing::atCosine;
using testing::scaled;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A whole number of seconds, so it survives the trip through a JSON double exactly, and a moment
// in the past, so a stamp taken from the clock during a test compares greater.
const SpeakerDate kT0 = SpeakerDate(std::chrono::seconds(1700000000));

// Builds entries in rising time order, one second apart, each on its own axis until i reaches size
// and wraps to axis 0. Tests here stay at 60 entries or fewer, so the default 256 axes never
// repeat and an entry can be told apart by its vector, its segment id or its timestamp.
std::vector<RawEmbedding> history(std::size_t count, std::size_t size = 256,
                                  SpeakerDate start = kT0) {
  std::vector<RawEmbedding> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.emplace_back(Uuid(), axis(i % size, size), start + std::chrono::seconds(i));
  }
  return out;
}

TEST(Speaker, CreationDefaults) {
  const Speaker anonymous;
  EXPECT_EQ(anonymous.id().size(), 36u);
  EXPECT_EQ(anonymous.id(), diarizer_json::parseUuid(anonymous.id())->uuidString());  // upper case
  // With no name given, the id doubles as the name.
  EXPECT_EQ(anonymous.name(), anonymous.id());
  EXPECT_EQ(anonymous.createdAt(), anonymous.updatedAt());
  EXPECT_EQ(anonymous.updateCount(), 1);
  EXPECT_TRUE(anonymous.rawEmbeddings().empty());
  EXPECT_FALSE(anonymous.isPermanent());

  // The input has length 5, so it is stored as 3/5, 0, 4/5. The missing update date is filled with
  // a time later than kT0 and is not copied from the creation date.
  const Speaker s("7", std::nullopt, std::vector<float>{3, 0, 4}, 2.5f, kT0, std::nullopt, true);
  EXPECT_EQ(s.name(), "7");
  EXPECT_EQ(s.currentEmbedding(), (std::vector<float>{0.6f, 0, 0.8f}));
  EXPECT_EQ(s.createdAt(), kT0);
  EXPECT_GT(s.updatedAt(), kT0);
  EXPECT_TRUE(s.rawEmbeddings().empty());  // the embedding does not enter the history
  // A zero vector has no direction to normalise; it must come back as zeros rather than as NaN
  // from a division by its length.
  EXPECT_EQ(Speaker("z", "n", std::vector<float>(4, 0.0f)).currentEmbedding(),
            std::vector<float>(4, 0.0f));
  // Speaker equality ignores the name when the ids match, while snapshots of the same two speakers
  // differ. Code that looks for changed profiles has to compare snapshots.
  EXPECT_EQ(Speaker("a", "Ann"), Speaker("a", "Bob"));
  EXPECT_NE(Speaker("a", "Ann").toSendable(), Speaker("a", "Bob").toSendable());
}

TEST(Speaker, UnusableEmbeddingsChangeNothing) {
  Speaker s("1", "one", axis(0));
  const auto before = s.updatedAt();
  s.updateMainEmbedding(3.0f, std::vector<float>(256, 0.0f), Uuid(), 0.9f);
  std::vector<float> low(256, 0.0f);
  // The length is about 0.099, so this is not a zero vector and could be normalised. Its rejection
  // shows that the update applies a minimum magnitude.
  low[0] = low[1] = 0.07f;  // sum of squares 0.0098
  s.updateMainEmbedding(3.0f, low, Uuid(), 0.9f);
  EXPECT_TRUE(s.rawEmbeddings().empty());
  EXPECT_EQ(s.duration(), 0.0f);
  EXPECT_EQ(s.updateCount(), 1);
  EXPECT_EQ(s.updatedAt(), before);
  EXPECT_EQ(s.currentEmbedding(), axis(0));
}

TEST(Speaker, UpdateBlendsTheHistoryMeanWithTheNewEmbedding) {
  Speaker s("1", "one", axis(0));
  s.addRawEmbedding(RawEmbedding(Uuid(), axis(0), kT0));
  const std::vector<float> e = atCosine(0, 1, 0.0);  // axis 1
  // The factor 5 checks that the input is normalised before it is stored and averaged; otherwise
  // it would outweigh the existing entry. The 0.9 is the weight of the history mean, and the new
  // embedding gets the remaining 0.1.
  s.updateMainEmbedding(2.0f, scaled(e, 5.0f), Uuid(), 0.9f);
  // mean of history (e0, e1) normalised = (1,1)/sqrt2; blend 0.9 of it + 0.1 of e1, normalised.
  const float m = 1.0f / std::sqrt(2.0f);
  const float x = 0.9f * m;
  const float y = 0.9f * m + 0.1f;
  // x is about 0.636 and y about 0.736, giving n of about 0.973 and a result near (0.654, 0.757).
  // Blending with the old main embedding instead of the mean would leave axis 0 dominant and fail
  // here.
  const float n = std::sqrt(x * x + y * y);
  ASSERT_EQ(s.rawEmbeddings().size(), 2u);
  EXPECT_NEAR(s.currentEmbedding()[0], x / n, 1e-6);
  EXPECT_NEAR(s.currentEmbedding()[1], y / n, 1e-6);
  EXPECT_EQ(s.rawEmbeddings()[1].embedding(), e);  // stored normalised
  EXPECT_EQ(s.duration(), 2.0f);
  // The count starts at 1 for a new speaker, so one accepted update makes it 2.
  EXPECT_EQ(s.updateCount(), 2);

  // An empty history: the new entry is the whole history, so the main embedding becomes it.
  Speaker fresh("2", "two", axis(3));
  fresh.updateMainEmbedding(1.0f, scaled(axis(5), 2.0f), Uuid(), 0.9f);
  EXPECT_EQ(fresh.currentEmbedding(), axis(5));
}

TEST(Speaker, MixedLengthHistoriesAverageOnlyTheFirstEntrysLength) {
  Speaker s("1", "one", axis(0, 128));
  std::vector<RawEmbedding> entries = history(1, 128);
  // Sits between two 128-value entries, so the mean has to skip it and carry on rather than stop
  // at the first mismatch.
  entries.emplace_back(Uuid(), axis(7, 256), kT0);
  entries.emplace_back(Uuid(), axis(1, 128), kT0);
  s.setRawEmbeddings(entries);
  // Pinned to the past after the setters have run, so only the recalculation can account for the
  // later date checked below.
  s.setUpdatedAt(kT0);
  s.recalculateMainEmbedding();
  EXPECT_GT(s.updatedAt(), kT0);  // a recomputed embedding is a change
  ASSERT_EQ(s.currentEmbedding().size(), 128u);
  EXPECT_NEAR(s.currentEmbedding()[0], 1 / std::sqrt(2.0f), 1e-6);
  EXPECT_NEAR(s.currentEmbedding()[1], 1 / std::sqrt(2.0f), 1e-6);

  // A 256-value update on that history: mean of the 128-value entries, no blend, still counted.
  s.updateMainEmbedding(1.5f, axis(9), Uuid(), 0.9f);
  EXPECT_EQ(s.rawEmbeddings().size(), 4u);
  EXPECT_EQ(s.currentEmbedding().size(), 128u);
  EXPECT_EQ(s.duration(), 1.5f);
  // Two, not three: the recalculation above refreshed the date but did not count as an update.
  EXPECT_EQ(s.updateCount(), 2);
}

// Adding to a full history drops the front entry and appends the new one. The setter does not
// trim, so a history of 60 stays at 60: an add replaces one entry and does not shrink the list to
// the capacity.
TEST(Speaker, HistoryCapacity) {
  const struct {
    std::size_t held;
    std::size_t after;
  } rows[] = {{0, 1}, {49, 50}, {50, 50}, {60, 60}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.held);
    Speaker s("1", "one", axis(0));
    auto entries = history(row.held);
    s.setRawEmbeddings(entries);
    const RawEmbedding added(Uuid(), axis(200), kT0 + 1h);
    s.addRawEmbedding(added);
    ASSERT_EQ(s.rawEmbeddings().size(), row.after);
    EXPECT_EQ(s.rawEmbeddings().back(), added);
    if (row.held > 0 && row.held >= Speaker::maxRawEmbeddings) {
      EXPECT_EQ(s.rawEmbeddings().front(), entries[1]);  // exactly one entry left
    }
  }
}

TEST(Speaker, MergeKeepsBothHistoriesOrTheFiftyNewest) {
  Speaker a("1", "Ann", axis(0));
  Speaker b("2", "Bob", axis(1));
  // 25 + 25 fits the capacity exactly, so the lists are joined in order without sorting. The
  // second list is newer, so a newest-first sort would have put its entries at the front.
  a.setRawEmbeddings(history(25, 256, kT0));
  b.setRawEmbeddings(history(25, 256, kT0 + 100s));
  a.setDuration(1.0f);
  b.setDuration(2.5f);
  b.setUpdateCount(4);
  const auto aEntries = a.rawEmbeddings();
  const auto bEntries = b.rawEmbeddings();
  a.mergeWith(b);
  ASSERT_EQ(a.rawEmbeddings().size(), 50u);
  EXPECT_EQ(a.rawEmbeddings().front(), aEntries.front());
  EXPECT_EQ(a.rawEmbeddings()[25], bEntries.front());
  EXPECT_EQ(a.name(), "Ann");
  EXPECT_EQ(a.duration(), 3.5f);
  // Counts add up like durations: 1 from the new speaker plus the 4 set above.
  EXPECT_EQ(a.updateCount(), 5);
  EXPECT_EQ(b.rawEmbeddings().size(), 25u);  // the other profile is not changed

  Speaker c("3", "Cy", axis(0));
  Speaker d("4", "Di", axis(0));
  c.setRawEmbeddings(history(30, 256, kT0));        // seconds 0..29
  d.setRawEmbeddings(history(30, 256, kT0 + 15s));  // seconds 15..44
  // The 60 entries exceed the capacity, so the ten oldest go, seconds 0 to 9 of the first list.
  // Seconds 10 to 44 remain, with 15 to 29 present twice: 5 + 30 + 15 = 50. This path leaves the
  // history newest first, unlike the plain join above.
  c.mergeWith(d, std::string("Merged"));
  ASSERT_EQ(c.rawEmbeddings().size(), 50u);
  EXPECT_EQ(c.name(), "Merged");
  EXPECT_EQ(c.rawEmbeddings().front().timestamp(), kT0 + 44s);
  EXPECT_EQ(c.rawEmbeddings().back().timestamp(), kT0 + 10s);
  for (std::size_t i = 1; i < 50; ++i) {
    // Not strictly greater, because the two lists overlap and share timestamps.
    EXPECT_GE(c.rawEmbeddings()[i - 1].timestamp(), c.rawEmbeddings()[i].timestamp());
  }
}

TEST(Speaker, RemovingHistoryEntries) {
  Speaker s("1", "one", axis(3));
  const RawEmbedding only(Uuid(), axis(0), kT0);
  s.addRawEmbedding(only);
  // Taken after the add, so the comparison below covers the removal alone.
  const auto embedding = s.currentEmbedding();
  const auto updated = s.updatedAt();
  EXPECT_FALSE(s.removeRawEmbedding(Uuid()).has_value());
  const auto removed = s.removeRawEmbedding(only.segmentId());
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, only);
  EXPECT_TRUE(s.rawEmbeddings().empty());
  // With no entries left there is nothing to average, so the last main embedding stays and the
  // date does not move.
  EXPECT_EQ(s.currentEmbedding(), embedding);
  EXPECT_EQ(s.updatedAt(), updated);
}

TEST(SendableSpeaker, IdsFromNumbersOrHashes) {
  // The whole string must be an optional single sign followed by digits that fit in 64 bits.
  // Spaces, trailing letters and overflow give no number, and the id is then hashed. Different
  // strings can share a number: "12" and "+12" both give 12.
  const struct {
    const char* id;
    std::optional<std::int64_t> number;
  } rows[] = {
      {"12", 12},
      {"+12", 12},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"Alice", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-3", std::nullopt},
      {" 3", std::nullopt},
      {"3x", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const SendableSpeaker snapshot = Speaker(std::string(row.id), "n").toSendable();
    EXPECT_EQ(speaker_detail::parseSpeakerNumber(row.id), row.number);
    if (row.number) {
      // A parsed number keeps its sign, so "-3" gives a negative snapshot id; only hashed ids are
      // made non-negative.
      EXPECT_EQ(snapshot.id, *row.number);
    } else {
      EXPECT_EQ(snapshot.id, speaker_detail::magnitude(speaker_detail::stableHash(row.id)));
      EXPECT_GE(snapshot.id, 0);
    }
  }
  // The one hash whose magnitude has no signed 64-bit form.
  EXPECT_EQ(speaker_detail::magnitude(std::numeric_limits<std::int64_t>::min()),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(speaker_detail::magnitude(-5), 5);
}

TEST(SendableSpeaker, CopiesAndLabel) {
  Speaker s("4", "Dora", std::vector<float>{0, 2}, 1.25f, kT0, kT0 + 1s);
  const SendableSpeaker snap(s);
  EXPECT_EQ(snap.id, 4);
  EXPECT_EQ(snap.name, "Dora");
  EXPECT_EQ(snap.duration, 1.25f);
  EXPECT_EQ(snap.mainEmbedding, (std::vector<float>{0, 1}));
  EXPECT_EQ(snap.createdAt, kT0);
  EXPECT_EQ(snap.updatedAt, kT0 + 1s);
  EXPECT_EQ(snap.label(), "Dora");
  // An empty name falls back to a label built from the numeric id.
  EXPECT_EQ(SendableSpeaker(7, "", 0, {}, kT0, kT0).label(), "Speaker #7");
}

TEST(SpeakerJson, RoundTripKeepsEveryFieldAsStored) {
  Speaker s("3", "Cleo", axis(0), 4.5f, kT0, kT0 + 2s, true);
  // Neither encoding nor decoding may trim the list, so all 60 must return.
  std::vector<RawEmbedding> entries = history(60);  // more than the capacity
  s.setRawEmbeddings(entries);
  s.setUpdateCount(61);
  s.setCurrentEmbedding({3, 0, 4});  // not a unit vector
  const Json json = s.toJSON();
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so this comparison fixes the order of the keys as well as
  // their names.
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration",
                                            "createdAt", "updatedAt", "updateCount",
                                            "rawEmbeddings", "isPermanent"}));
  // Dates are written as seconds from an epoch 978307200 seconds after the Unix one, so kT0
  // becomes 721692800.
  EXPECT_EQ(json["createdAt"].get<double>(), 1700000000.0 - 978307200.0);
  EXPECT_EQ(json["rawEmbeddings"][0].begin().key(), "segmentId");
  EXPECT_EQ(json["rawEmbeddings"][0]["segmentId"], entries[0].segmentId().uuidString());

  const Speaker back = Speaker::fromJSON(Json::parse(json.dump()));
  EXPECT_EQ(back.id(), "3");
  EXPECT_EQ(back.name(), "Cleo");
  EXPECT_EQ(back.currentEmbedding(), (std::vector<float>{3, 0, 4}));
  EXPECT_EQ(back.duration(), 4.5f);
  EXPECT_EQ(back.createdAt(), kT0);
  EXPECT_EQ(back.updatedAt(), kT0 + 2s);
  EXPECT_EQ(back.updateCount(), 61);
  EXPECT_TRUE(back.isPermanent());
  EXPECT_EQ(back.rawEmbeddings(), entries);
  EXPECT_EQ(json.dump(), back.toJSON().dump());
}

TEST(SpeakerJson, DecodingIsStrictAboutKeysAndKinds) {
  const Json good = Speaker("1", "one", axis(0)).toJSON();
  Json extra = good;
  extra["colour"] = "blue";
  EXPECT_EQ(Speaker::fromJSON(extra).id(), "1");

  const struct {
    const char* name;
    std::function<void(Json&)> change;
  } rows[] = {
      {"no isPermanent", [](Json& j) { j.erase("isPermanent"); }},
      {"no rawEmbeddings", [](Json& j) { j.erase("rawEmbeddings"); }},
      {"fractional updateCount", [](Json& j) { j["updateCount"] = 1.5; }},
      {"numeric id", [](Json& j) { j["id"] = 1; }},
      {"string duration", [](Json& j) { j["duration"] = "1"; }},
      {"bad date", [](Json& j) { j["createdAt"] = "yesterday"; }},
      {"bad uuid",
       [](Json& j) {
         j["rawEmbeddings"] = Json::array({{{"segmentId", "x"}, {"embedding", {1}},
                                            {"timestamp", 0}}});
       }},
      {"entry without timestamp",
       [](Json& j) {
         j["rawEmbeddings"] = Json::array(
             {{{"segmentId", Uuid().uuidString()}, {"embedding", {1}}}});
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row damages a fresh copy, so one fault at a time is tested.
    Json bad = good;
    row.change(bad);
    EXPECT_THROW(Speaker::fromJSON(bad), diarizer_json::CodingError);
  }
}

TEST(RawEmbeddingJson, InitialiserNormalisesDecodingDoesNot) {
  const RawEmbedding made(Uuid(), std::vector<float>{3, 4}, kT0);
  EXPECT_EQ(made.embedding(), (std::vector<float>{0.6f, 0.8f}));
  Json json = made.toJSON();
  // Replaces the unit vector with one of length 5. Decoding must return it unchanged, since
  // normalising again could alter stored values on each load.
  json["embedding"] = Json::array({3, 4});
  const RawEmbedding decoded = RawEmbedding::fromJSON(json);
  EXPECT_EQ(decoded.embedding(), (std::vector<float>{3, 4}));
  EXPECT_EQ(decoded.segmentId(), made.segmentId());
  EXPECT_EQ(decoded.timestamp(), kT0);
}

}  // namespace
}  // namespace tessaphon
