#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/Uuid.h"

// The units of the online speaker database: speaker profiles with their update rules, the
// per-segment embedding history, thread-safe snapshots and the known-speaker take-in modes.
namespace tessaphon {

using SpeakerDate = std::chrono::system_clock::time_point;

// One segment's embedding, normalised at creation, with the segment it came from.
class RawEmbedding {
 public:
  RawEmbedding(Uuid segmentId, std::span<const float> embedding, SpeakerDate timestamp);

  const Uuid& segmentId() const { return segmentId_; }
  const std::vector<float>& embedding() const { return embedding_; }
  SpeakerDate timestamp() const { return timestamp_; }

  // {"segmentId", "embedding", "timestamp"}: the UUID text, the values, seconds since
  // 1 January 2001 UTC.
  nlohmann::ordered_json toJSON() const;
  // All three keys required; the embedding is taken as stored, not normalised again. Throws
  // diarizer_json::CodingError.
  static RawEmbedding fromJSON(const nlohmann::ordered_json& json);

  bool operator==(const RawEmbedding&) const = default;

 private:
  struct AsStored {};
  RawEmbedding(AsStored, Uuid segmentId, std::vector<float> embedding, SpeakerDate timestamp);

  Uuid segmentId_;
  std::vector<float> embedding_;
  SpeakerDate timestamp_;
};

class Speaker;

// An immutable picture of a speaker. `id` is the speaker id read as a decimal integer, or a hash
// of its text when it does not read as one.
struct SendableSpeaker {
  std::int64_t id = 0;
  std::string name;
  float duration = 0;
  std::vector<float> mainEmbedding;
  SpeakerDate createdAt;
  SpeakerDate updatedAt;

  SendableSpeaker(std::int64_t id, std::string name, float duration,
                  std::vector<float> mainEmbedding, SpeakerDate createdAt, SpeakerDate updatedAt);
  explicit SendableSpeaker(const Speaker& speaker);

  // `name`, or "Speaker #<id>" when the name is empty.
  std::string label() const;

  // Equal when both id and name are equal (hashing uses the id alone).
  bool operator==(const SendableSpeaker& other) const {
    return id == other.id && name == other.name;
  }
};

// How known speakers are taken into a database that may already hold speakers of the same ids.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

// One speaker profile. Copies are independent values; equality and hashing go by id alone.
class Speaker {
 public:
  // The most history entries addRawEmbedding keeps.
  static constexpr std::size_t maxRawEmbeddings = 50;
  // An embedding is usable only when its sum of squares is greater than this.
  static constexpr float minUsableSumOfSquares = 0.01f;

  // Reads the clock once: an absent id becomes the upper-case text of a new UUID, an absent name
  // that id, absent dates that one reading. The embedding is stored normalised and not added to
  // the history.
  explicit Speaker(std::optional<std::string> id = std::nullopt,
                   std::optional<std::string> name = std::nullopt,
                   std::span<const float> currentEmbedding = {}, float duration = 0,
                   std::optional<SpeakerDate> createdAt = std::nullopt,
                   std::optional<SpeakerDate> updatedAt = std::nullopt, bool isPermanent = false);

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  const std::vector<float>& currentEmbedding() const { return currentEmbedding_; }
  void setCurrentEmbedding(std::vector<float> embedding) {
    currentEmbedding_ = std::move(embedding);
  }
  float duration() const { return duration_; }
  void setDuration(float duration) { duration_ = duration; }
  SpeakerDate createdAt() const { return createdAt_; }
  void setCreatedAt(SpeakerDate date) { createdAt_ = date; }
  SpeakerDate updatedAt() const { return updatedAt_; }
  void setUpdatedAt(SpeakerDate date) { updatedAt_ = date; }
  std::int64_t updateCount() const { return updateCount_; }
  void setUpdateCount(std::int64_t count) { updateCount_ = count; }
  const std::vector<RawEmbedding>& rawEmbeddings() const { return rawEmbeddings_; }
  void setRawEmbeddings(std::vector<RawEmbedding> entries) { rawEmbeddings_ = std::move(entries); }
  bool isPermanent() const { return isPermanent_; }
  void setIsPermanent(bool permanent) { isPermanent_ = permanent; }

  // Absorbs one segment: an unusable embedding changes nothing; otherwise its normalised form e
  // joins the history, the main embedding becomes normalise(alpha x history mean + (1 - alpha) x
  // e) (just the mean when the lengths differ), the duration grows and the count rises by one.
  void updateMainEmbedding(float duration, std::span<const float> embedding, const Uuid& segmentId,
                           float alpha);
  // Appends a usable entry, dropping the oldest one when 50 or more are held, and recalculates.
  void addRawEmbedding(const RawEmbedding& entry);
  // Main embedding = normalised mean of the history entries as long as the first one; nothing
  // happens for an empty history or an empty first entry.
  void recalculateMainEmbedding();
  // Takes in the other profile's history (the 50 newest when more), duration and update count;
  // `keepName` replaces the name when given. The other profile is not changed.
  void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);
  // Removes the first entry of the segment and recalculates; none when there is no such entry.
  std::optional<RawEmbedding> removeRawEmbedding(const Uuid& segmentId);

  SendableSpeaker toSendable() const { return SendableSpeaker(*this); }

  // The nine keys "id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt",
  // "updateCount", "rawEmbeddings", "isPermanent", in this order.
  nlohmann::ordered_json toJSON() const;
  // All nine keys required, others ignored; values taken as stored (no normalising, no cut to
  // 50). Throws diarizer_json::CodingError.
  static Speaker fromJSON(const nlohmann::ordered_json& json);

  bool operator==(const Speaker& other) const { return id_ == other.id_; }

 private:
  std::string id_;
  std::string name_;
  std::vector<float> currentEmbedding_;
  float duration_ = 0;
  SpeakerDate createdAt_;
  SpeakerDate updatedAt_;
  std::int64_t updateCount_ = 1;
  std::vector<RawEmbedding> rawEmbeddings_;
  bool isPermanent_ = false;
};

namespace speaker_detail {

// The speaker-number reading of an id: an optional "+" or "-", at least one digit and nothing
// else, within the signed 64-bit range ("007" is 7, "+12" is 12, "Alice" and "" are none).
std::optional<std::int64_t> parseSpeakerNumber(std::string_view id);
// A stable 64-bit FNV-1a hash of the text.
std::int64_t stableHash(std::string_view text);
// |hash|, with INT64_MIN (whose magnitude has no signed 64-bit form) given as INT64_MAX.
std::int64_t magnitude(std::int64_t hash);
// Sum of the squared values, accumulated in order in single precision.
float sumOfSquares(std::span<const float> values);
// a + b, held at the end of the signed 64-bit range instead of overflowing (update counts come
// from callers and from stored records, so they may sit anywhere in the range).
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);
// True when every value is a finite number.
bool allFinite(std::span<const float> values);
// True when the main embedding and every history entry are all finite numbers, as a stored
// speaker must be to be saved.
bool hasFiniteEmbeddings(std::span<const float> currentEmbedding,
                         const std::vector<RawEmbedding>& rawEmbeddings);

}  // namespace speaker_detail

}  // namespace tessaphon

template <>
struct std::hash<tessaphon::Speaker> {
  std::size_t operator()(const tessaphon::Speaker& s) const noexcept {
    return std::hash<std::string>{}(s.id());
  }
};

template <>
struct std::hash<tessaphon::SendableSpeaker> {
  std::size_t operator()(const tessaphon::SendableSpeaker& s) const noexcept {
    return std::hash<std::int64_t>{}(s.id);
  }
};
