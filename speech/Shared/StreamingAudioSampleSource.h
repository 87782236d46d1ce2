#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace tessaphon {

// A read-only source of single-precision samples, read window by window. Sources are immutable:
// any number of threads may read one at once.
class StreamingAudioSampleSource {
 public:
  virtual ~StreamingAudioSampleSource() = default;

  virtual std::int64_t sampleCount() const = 0;
  // Copies min(sampleCount() - offset, count) samples from `offset` to the first positions of
  // `destination` and leaves the positions after them untouched. A negative offset reads from 0
  // (the count is not shortened); a count of 0 or less, an empty source or an offset at or past
  // the end copy nothing. Never throws.
  virtual void copySamples(float* destination, std::int64_t offset,
                           std::int64_t count) const noexcept = 0;
};

// Samples already in memory.
struct ArrayAudioSampleSource final : StreamingAudioSampleSource {
  explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}

  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples.size()); }
  void copySamples(float* destination, std::int64_t offset,
                   std::int64_t count) const noexcept override;

  std::vector<float> samples;
};

// Samples the caller owns, read in place: the caller keeps them alive and unchanged for as long
// as the source is read, and no copy of a long recording is made.
struct BorrowedAudioSampleSource final : StreamingAudioSampleSource {
  explicit BorrowedAudioSampleSource(std::span<const float> samples) : samples(samples) {}

  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples.size()); }
  void copySamples(float* destination, std::int64_t offset,
                   std::int64_t count) const noexcept override;

  std::span<const float> samples;
};

// Samples in a file of raw float32 values in the machine's byte order, mapped into memory, so a
// long recording is read from the page cache instead of being held as one list. The source owns
// its file: cleanup() removes it. Copies share one mapping, which lasts until the last copy goes.
class DiskBackedAudioSampleSource final : public StreamingAudioSampleSource {
 public:
  // Read-only bytes: a file mapped into memory, or bytes held in memory.
  class MappedData {
   public:
    MappedData() = default;
    // Maps the whole file read-only. An empty file gives empty data (a zero-length mapping does
    // not exist). Throws tessaphon::PlatformError.
    static MappedData mapFile(const std::filesystem::path& path);
    static MappedData fromBytes(std::vector<std::uint8_t> bytes);

    const std::uint8_t* bytes() const { return region_ ? region_->data : nullptr; }
    std::size_t size() const { return region_ ? region_->size : 0; }
    bool isMapped() const { return region_ && region_->mapped; }

   private:
    struct Region {
      const std::uint8_t* data = nullptr;
      std::size_t size = 0;
      bool mapped = false;
      std::vector<std::uint8_t> owned;
      ~Region();
    };
    std::shared_ptr<const Region> region_;
  };

  DiskBackedAudioSampleSource(MappedData mappedData, std::filesystem::path fileURL);

  const MappedData& mappedData() const { return mappedData_; }
  const std::filesystem::path& fileURL() const { return fileURL_; }
  // Bytes / 4, fixed at creation.
  std::int64_t sampleCount() const override { return sampleCount_; }
  void copySamples(float* destination, std::int64_t offset,
                   std::int64_t count) const noexcept override;

  // Removes the file; errors (a file already gone, say) are ignored. The mapping stays readable
  // until the last copy of the source goes away. Call it after the last read.
  void cleanup() const noexcept;

 private:
  static constexpr std::int64_t floatStride = 4;  // bytes per sample

  MappedData mappedData_;
  std::filesystem::path fileURL_;
  std::int64_t sampleCount_;
};

}  // namespace tessaphon
