/*
 * Keeps what is remembered of a voice, a main embedding plus a history of the segment embeddings
 * behind it, and converts both to and from JSON. A new segment enters through updateMainEmbedding,
 * which appends it to the history, has the main embedding rebuilt as the history's average and
 * then blends the segment in once more. Merging two speakers and removing an entry change the
 * history and end in the same averaging step. Vectors are normalised on the way in, but loading
 * from JSON bypasses this and restores stored values as they are. Nothing here takes a lock, so a
 * shared Speaker needs one from its caller.
 */
#include "speech/Diarizer/Clustering/SpeakerTypes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "speech/Diarizer/Core/DiarizerCoding.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"

namespace tessaphon {

namespace dj = diarizer_json;

namespace speaker_detail {

// Accepts only text that is a decimal 64-bit integer from start to end: "7", "+7" and "007" give
// 7, "-7" gives -7, while "+-7", "7a" and the empty string give none.
std::optional<std::int64_t> parseSpeakerNumber(std::string_view id) {
  // from_chars takes a leading "-" but not a "+"; a "+" must still be followed by a digit.
  if (!id.empty() && id.front() == '+') {
    id.remove_prefix(1);
    if (id.empty() || id.front() == '-') return std::nullopt;
  }
  if (id.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto result = std::from_chars(id.data(), id.data() + id.size(), value);
  // Both checks are needed: "12a" parses as 12 without an error but stops before the end, and a
  // number too large for 64 bits sets the error code.
  if (result.ec != std::errc() || result.ptr != id.data() + id.size()) return std::nullopt;
  return value;
}

// Gives the same number for the same bytes in every run, which std::hash does not promise. The
// arithmetic is unsigned so that the multiplication may wrap, and bytes are read as unsigned char
// so that values above 127 are not sign-extended.
std::int64_t stableHash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<std::int64_t>(h);
}

// The smallest 64-bit value has no positive counterpart, and negating it would be undefined
// behaviour, so it maps to the largest value instead.
std::int64_t magnitude(std::int64_t hash) {
  if (hash == std::numeric_limits<std::int64_t>::min()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return hash < 0 ? -hash : hash;
}

// Zero for an empty vector. A NaN carries through to the total, which callers rely on when they
// compare it.
float sumOfSquares(std::span<const float> values) {
  float total = 0;
  for (float v : values) total += v * v;
  return total;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // An addition overflows only when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

bool allFinite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Empty vectors count as finite, so a speaker without history passes.
bool hasFiniteEmbeddings(std::span<const float> currentEmbedding,
                         const std::vector<RawEmbedding>& rawEmbeddings) {
  return allFinite(currentEmbedding) &&
         std::all_of(rawEmbeddings.begin(), rawEmbeddings.end(),
                     [](const RawEmbedding& e) { return allFinite(e.embedding()); });
}

}  // namespace speaker_detail

// ---- RawEmbedding ----

RawEmbedding::RawEmbedding(Uuid segmentId, std::span<const float> embedding,
                           SpeakerDate timestamp)
    : segmentId_(segmentId),
      embedding_(VDSPOperations::l2Normalize(embedding)),
      timestamp_(timestamp) {}

// The AsStored tag selects the constructor that skips normalisation, so a decoded entry keeps its
// stored values instead of being rescaled on each load.
RawEmbedding::RawEmbedding(AsStored, Uuid segmentId, std::vector<float> embedding,
                           SpeakerDate timestamp)
    : segmentId_(segmentId), embedding_(std::move(embedding)), timestamp_(timestamp) {}

nlohmann::ordered_json RawEmbedding::toJSON() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["segmentId"] = segmentId_.uuidString();
  json["embedding"] = dj::encodeFloats(embedding_, "embedding");
  json["timestamp"] = dj::encodeDate(timestamp_, "timestamp");
  return json;
}

RawEmbedding RawEmbedding::fromJSON(const nlohmann::ordered_json& json) {
  dj::requireObject(json, "RawEmbedding");
  return RawEmbedding(AsStored{}, dj::decodeUuid(dj::required(json, "segmentId"), "segmentId"),
                      dj::decodeFloats(dj::required(json, "embedding"), "embedding"),
                      dj::decodeDate(dj::required(json, "timestamp"), "timestamp"));
}

// ---- SendableSpeaker ----

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration,
                                 std::vector<float> mainEmbedding, SpeakerDate createdAt,
                                 SpeakerDate updatedAt)
    : id(id),
      name(std::move(name)),
      duration(duration),
      mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

// A numeric id keeps its number, sign included: "12" becomes 12. Other ids, such as a UUID, get a
// non-negative number derived from their text, so the same id maps to the same number each time.
SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : SendableSpeaker(speaker_detail::parseSpeakerNumber(speaker.id())
                          .value_or(speaker_detail::magnitude(
                              speaker_detail::stableHash(speaker.id()))),
                      speaker.name(), speaker.duration(), speaker.currentEmbedding(),
                      speaker.createdAt(), speaker.updatedAt()) {}

std::string SendableSpeaker::label() const {
  if (!name.empty()) return name;
  return "Speaker #" + std::to_string(id);
}

// ---- Speaker ----

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 std::span<const float> currentEmbedding, float duration,
                 std::optional<SpeakerDate> createdAt, std::optional<SpeakerDate> updatedAt,
                 bool isPermanent)
    : id_(id ? std::move(*id) : Uuid().uuidString()),
      name_(name ? std::move(*name) : id_),
      currentEmbedding_(VDSPOperations::l2Normalize(currentEmbedding)),
      duration_(duration),
      isPermanent_(isPermanent) {
  // One clock reading serves both defaults, so a speaker created without dates starts with
  // createdAt equal to updatedAt.
  const SpeakerDate now = std::chrono::system_clock::now();
  createdAt_ = createdAt.value_or(now);
  updatedAt_ = updatedAt.value_or(now);
}

// The blend starts from the average that addRawEmbedding has just rebuilt, which already contains
// the new segment. With history (1, 0), segment (0, 1) and alpha 0.9, the average is (0.707,
// 0.707), the blend (0.636, 0.736), and after normalising about (0.654, 0.757).
void Speaker::updateMainEmbedding(float duration, std::span<const float> embedding,
                                  const Uuid& segmentId, float alpha) {
  // Written as a negated "greater than" so that NaN is refused too, since comparisons with NaN are
  // false. A refused segment adds no duration and no update count.
  if (!(speaker_detail::sumOfSquares(embedding) > minUsableSumOfSquares)) return;
  const std::vector<float> e = VDSPOperations::l2Normalize(embedding);
  addRawEmbedding(RawEmbedding(segmentId, e, std::chrono::system_clock::now()));
  // The rebuilt average has the length of the front history entry. A segment of another length is
  // not blended, though its duration and update still count.
  if (currentEmbedding_.size() == e.size()) {
    std::vector<float> blended(e.size());
    for (std::size_t i = 0; i < e.size(); ++i) {
      blended[i] = alpha * currentEmbedding_[i] + (1 - alpha) * e[i];
    }
    currentEmbedding_ = VDSPOperations::l2Normalize(blended);
  }
  duration_ += duration;
  updatedAt_ = std::chrono::system_clock::now();
  updateCount_ = speaker_detail::saturatingAdd(updateCount_, 1);
}

void Speaker::addRawEmbedding(const RawEmbedding& entry) {
  if (!(speaker_detail::sumOfSquares(entry.embedding()) > minUsableSumOfSquares)) return;
  // One entry leaves, even when a directly set history holds more than the capacity.
  if (rawEmbeddings_.size() >= maxRawEmbeddings) rawEmbeddings_.erase(rawEmbeddings_.begin());
  rawEmbeddings_.push_back(entry);
  recalculateMainEmbedding();
}

// Averages the entries as long as the front one and skips the rest; the front matches itself, so
// count is at least 1 and the division is defined. (1, 0) and (0, 1) average to (0.5, 0.5),
// normalised to (0.707, 0.707). With an empty history the main embedding and updatedAt stay as
// they were.
void Speaker::recalculateMainEmbedding() {
  if (rawEmbeddings_.empty() || rawEmbeddings_.front().embedding().empty()) return;
  const std::size_t n = rawEmbeddings_.front().embedding().size();
  std::vector<float> sums(n, 0.0f);
  std::size_t count = 0;
  for (const auto& entry : rawEmbeddings_) {
    if (entry.embedding().size() != n) continue;
    for (std::size_t i = 0; i < n; ++i) sums[i] += entry.embedding()[i];
    ++count;
  }
  const float divisor = static_cast<float>(count);
  for (float& v : sums) v /= divisor;
  currentEmbedding_ = VDSPOperations::l2Normalize(sums);
  updatedAt_ = std::chrono::system_clock::now();
}

// Only the other speaker's history shapes the result; its main embedding is not read. If both
// histories are empty, this speaker keeps its own embedding while duration and count still add up.
void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
  std::vector<RawEmbedding> combined = rawEmbeddings_;
  combined.insert(combined.end(), other.rawEmbeddings_.begin(), other.rawEmbeddings_.end());
  // Sorting happens only when something must be dropped: the newest entries stay, and equal
  // timestamps keep this speaker's entries ahead. Within the capacity the order remains own
  // entries, then the other's.
  if (combined.size() > maxRawEmbeddings) {
    std::stable_sort(combined.begin(), combined.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) {
                       return a.timestamp() > b.timestamp();
                     });
    combined.erase(combined.begin() + maxRawEmbeddings, combined.end());
  }
  rawEmbeddings_ = std::move(combined);
  duration_ += other.duration_;
  if (keepName) name_ = *keepName;
  recalculateMainEmbedding();
  // Set here as well because recalculateMainEmbedding returns before touching the date when there
  // is no history.
  updatedAt_ = std::chrono::system_clock::now();
  updateCount_ = speaker_detail::saturatingAdd(updateCount_, other.updateCount_);
}

// Takes out the first entry with this segment id and returns it, or returns none with nothing
// changed. Removing the last entry leaves the main embedding at its previous value.
std::optional<RawEmbedding> Speaker::removeRawEmbedding(const Uuid& segmentId) {
  auto it = std::find_if(rawEmbeddings_.begin(), rawEmbeddings_.end(),
                         [&](const RawEmbedding& e) { return e.segmentId() == segmentId; });
  if (it == rawEmbeddings_.end()) return std::nullopt;
  // Copied before the erase, which invalidates the iterator.
  RawEmbedding removed = *it;
  rawEmbeddings_.erase(it);
  recalculateMainEmbedding();
  return removed;
}

nlohmann::ordered_json Speaker::toJSON() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = id_;
  json["name"] = name_;
  json["currentEmbedding"] = dj::encodeFloats(currentEmbedding_, "currentEmbedding");
  json["duration"] = dj::encodeFloat(duration_, "duration");
  json["createdAt"] = dj::encodeDate(createdAt_, "createdAt");
  json["updatedAt"] = dj::encodeDate(updatedAt_, "updatedAt");
  json["updateCount"] = updateCount_;
  nlohmann::ordered_json history = nlohmann::ordered_json::array();
  for (const auto& entry : rawEmbeddings_) history.push_back(entry.toJSON());
  json["rawEmbeddings"] = std::move(history);
  json["isPermanent"] = isPermanent_;
  return json;
}

Speaker Speaker::fromJSON(const nlohmann::ordered_json& json) {
  dj::requireObject(json, "Speaker");
  // Decode every key before building, so that a bad record leaves nothing behind.
  std::string id = dj::decodeString(dj::required(json, "id"), "id");
  std::string name = dj::decodeString(dj::required(json, "name"), "name");
  std::vector<float> embedding =
      dj::decodeFloats(dj::required(json, "currentEmbedding"), "currentEmbedding");
  const float duration = dj::decodeFloat(dj::required(json, "duration"), "duration");
  const SpeakerDate createdAt = dj::decodeDate(dj::required(json, "createdAt"), "createdAt");
  const SpeakerDate updatedAt = dj::decodeDate(dj::required(json, "updatedAt"), "updatedAt");
  const std::int64_t updateCount =
      dj::decodeInt64(dj::required(json, "updateCount"), "updateCount");
  const auto& historyJson = dj::required(json, "rawEmbeddings");
  // Checked explicitly because iterating a JSON object would walk its values and a scalar would
  // yield itself as a single element.
  if (!historyJson.is_array()) {
    throw dj::CodingError(dj::CodingError::Kind::typeMismatch, "rawEmbeddings");
  }
  std::vector<RawEmbedding> history;
  history.reserve(historyJson.size());
  for (const auto& entry : historyJson) history.push_back(RawEmbedding::fromJSON(entry));
  const bool isPermanent = dj::decodeBool(dj::required(json, "isPermanent"), "isPermanent");

  // The constructor would normalise the embedding, so it gets an empty one and the decoded values
  // are assigned afterwards. The history is also set directly: going through addRawEmbedding would
  // recompute the main embedding and overwrite the decoded updatedAt with the current time.
  Speaker speaker(std::move(id), std::move(name), {}, duration, createdAt, updatedAt,
                  isPermanent);
  speaker.currentEmbedding_ = std::move(embedding);
  speaker.updateCount_ = updateCount;
  speaker.rawEmbeddings_ = std::move(history);
  return speaker;
}

}  // namespace tessaphon
