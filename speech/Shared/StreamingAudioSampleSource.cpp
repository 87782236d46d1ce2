/*
 * Copies windows of float samples out of three kinds of storage: an owned vector, a caller's span,
 * and a byte region that is either a mapped file or a held vector. The copy methods share one
 * clamping step, so they agree on out-of-range requests, and then do a single memcpy. Regions sit
 * behind a shared pointer, and the last owner to go unmaps the file.
 */
#include "speech/Shared/StreamingAudioSampleSource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/base/PlatformError.h"

namespace tessaphon {

namespace {

// Steps 1 to 5 of every read, shared by both forms: how many samples to copy from where.
std::int64_t copyableCount(std::int64_t sampleCount, std::int64_t& offset, std::int64_t count) {
  if (count <= 0 || sampleCount <= 0) return 0;
  // The offset is a reference, so the caller copies from the corrected position.
  if (offset < 0) offset = 0;
  if (offset >= sampleCount) return 0;
  // With 1000 samples, offset 900 and count 300 give 100, while offset -50 becomes 0 and still
  // gives 300. Comparing the remainder with the count avoids the sum offset + count, which could
  // overflow.
  return std::min(sampleCount - offset, count);
}

constexpr std::int64_t kFileReadUnknown = 256;

PlatformError mapError(const std::filesystem::path& path, int error) {
  // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either and
  // is reported as missing.
  const std::int64_t code =
      (error == ENOENT || error == ENOTDIR) ? PlatformError::fileNoSuchFile : kFileReadUnknown;
  return PlatformError::file(
      code, path.string(),
      "The file \u201C" + path.filename().string() +
          "\u201D couldn\u2019t be opened: " + std::generic_category().message(error));
}

// The samples [offset, offset + count) of `samples` that exist, copied to `destination`.
void copyFromMemory(std::span<const float> samples, float* destination, std::int64_t offset,
                    std::int64_t count) noexcept {
  const std::int64_t n = copyableCount(static_cast<std::int64_t>(samples.size()), offset, count);
  // Leaving here also keeps the null pointer of an empty source away from memcpy.
  if (n == 0) return;
  std::memcpy(destination, samples.data() + offset, static_cast<std::size_t>(n) * sizeof(float));
}

}  // namespace

void ArrayAudioSampleSource::copySamples(float* destination, std::int64_t offset,
                                         std::int64_t count) const noexcept {
  copyFromMemory(samples, destination, offset, count);
}

void BorrowedAudioSampleSource::copySamples(float* destination, std::int64_t offset,
                                            std::int64_t count) const noexcept {
  copyFromMemory(samples, destination, offset, count);
}

// ---------------------------------------------------------------------------------------------
// MappedData

DiskBackedAudioSampleSource::MappedData::Region::~Region() {
  // Bytes held in memory belong to the vector, which frees them itself; only a mapping needs
  // munmap.
  if (mapped && data) ::munmap(const_cast<std::uint8_t*>(data), size);
}

DiskBackedAudioSampleSource::MappedData DiskBackedAudioSampleSource::MappedData::mapFile(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw mapError(path, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close() may change errno.
    const int error = errno;
    ::close(fd);
    throw mapError(path, error);
  }
  auto region = std::make_shared<Region>();
  // mmap rejects a length of 0, so an empty file keeps the region's defaults: a null pointer and
  // size 0.
  if (info.st_size > 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      throw mapError(path, error);
    }
    region->data = static_cast<const std::uint8_t*>(address);
    region->size = size;
    region->mapped = true;
  }
  // The mapping keeps the file's pages; the descriptor is no longer needed.
  ::close(fd);
  MappedData data;
  data.region_ = std::move(region);
  return data;
}

DiskBackedAudioSampleSource::MappedData DiskBackedAudioSampleSource::MappedData::fromBytes(
    std::vector<std::uint8_t> bytes) {
  auto region = std::make_shared<Region>();
  region->owned = std::move(bytes);
  // Taken after the move, so the pointer refers to the vector inside the region. The region is
  // then shared and not copied, which keeps the pointer valid.
  region->data = region->owned.data();
  region->size = region->owned.size();
  MappedData data;
  data.region_ = std::move(region);
  return data;
}

// ---------------------------------------------------------------------------------------------
// DiskBackedAudioSampleSource

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(MappedData mappedData,
                                                         std::filesystem::path fileURL)
    : mappedData_(std::move(mappedData)),
      fileURL_(std::move(fileURL)),
      sampleCount_(static_cast<std::int64_t>(mappedData_.size()) / floatStride) {}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset,
                                              std::int64_t count) const noexcept {
  const std::int64_t n = copyableCount(sampleCount_, offset, count);
  if (n == 0) return;
  // Offset 3 with 2 samples copies bytes 12 to 19. Bytes after the last whole sample are out of
  // reach, since a region of 10 bytes counts as 2 samples.
  std::memcpy(destination, mappedData_.bytes() + offset * floatStride,
              static_cast<std::size_t>(n * floatStride));
}

void DiskBackedAudioSampleSource::cleanup() const noexcept {
  std::error_code ignored;
  // The error_code form reports failures without throwing; an exception leaving this noexcept
  // function would end the program.
  std::filesystem::remove(fileURL_, ignored);
}

}  // namespace tessaphon
