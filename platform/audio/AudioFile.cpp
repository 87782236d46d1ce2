#include "platform/audio/AudioFile.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/audio/MediaFileDecoder.h"
#include "platform/base/PlatformError.h"
#include "platform/base/TextFormat.h"

namespace tessaphon::audio {

namespace {

constexpr std::int64_t kFileReadUnknown = 256;
constexpr std::int64_t kFileReadNoPermission = 257;
// Frames deinterleaved per step when reading several channels.
constexpr std::uint32_t kReadChunkFrames = 4096;

// libsndfile's messages end in a full stop; ours wrap them in parentheses.
std::string libraryText(const char* message) {
  std::string text = message ? message : "unknown error";
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string quoted(const std::filesystem::path& path) {
  return "\u201C" + path.string() + "\u201D";
}

PlatformError openError(const std::filesystem::path& path, std::int64_t code,
                        const std::string& reason) {
  return PlatformError::file(
      code, path.string(), "The audio file " + quoted(path) + " couldn\u2019t be opened " + reason);
}

PlatformError errnoOpenError(const std::filesystem::path& path, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return openError(path, PlatformError::fileNoSuchFile, "because there is no such file.");
    case EACCES:
    case EPERM:
      return openError(path, kFileReadNoPermission,
                       "because you don\u2019t have permission to read it.");
    default:
      return openError(
          path, kFileReadUnknown,
          "because of a system error (" + std::generic_category().message(error) + ").");
  }
}

// Sizes that writers put in a WAV data chunk when they cannot know the length (a stream to a
// pipe): such files are read as far as their data goes.
bool isStreamingPlaceholder(std::uint32_t size) {
  return size == 0 || size == 0xFFFFFFFFu || size == 0x7FFFF000u || size == 0x7FFFFFFFu;
}

std::uint32_t littleEndian32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// For a RIFF/WAVE file: the bytes its data chunk announces and the bytes actually present, when
// the announced size is a real one and more than is there.
std::optional<std::pair<std::uint64_t, std::uint64_t>> truncatedWavData(int fd, off_t fileSize) {
  unsigned char header[12];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return std::nullopt;
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  off_t offset = 12;
  for (int chunks = 0; chunks < 64 && offset + 8 <= fileSize; ++chunks) {
    unsigned char chunk[8];
    if (::pread(fd, chunk, sizeof chunk, offset) != static_cast<ssize_t>(sizeof chunk)) break;
    const std::uint32_t size = littleEndian32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      const std::uint64_t present = static_cast<std::uint64_t>(fileSize - offset - 8);
      if (!isStreamingPlaceholder(size) && size > present) return std::make_pair(std::uint64_t{size}, present);
      return std::nullopt;
    }
    offset += 8 + static_cast<off_t>(size) + (size & 1);
  }
  return std::nullopt;
}

// MPEG audio gives its length only as an estimate from the bit rate unless an encoder tag says
// more; decoding once is the only way to know it to the frame.
std::optional<sf_count_t> countFramesByDecoding(SNDFILE* file, int channels) {
  std::vector<float> scratch(static_cast<std::size_t>(kReadChunkFrames) * channels);
  sf_count_t total = 0;
  for (;;) {
    const sf_count_t got = sf_readf_float(file, scratch.data(), kReadChunkFrames);
    if (sf_error(file) != SF_ERR_NO_ERROR) return std::nullopt;
    if (got <= 0) break;
    total += got;
  }
  if (sf_seek(file, 0, SEEK_SET) != 0) return std::nullopt;
  return total;
}

std::string mediaErrorReason(const detail::MediaDecodeError& error) {
  using Kind = detail::MediaDecodeError::Kind;
  switch (error.kind()) {
    case Kind::damaged:
      return std::string("it is damaged or cut off: ") + error.what();
    case Kind::notMedia:
    case Kind::noAudioStream:
    case Kind::unsupported:
      break;
  }
  return error.what();
}

}  // namespace

struct AudioFile::Handle {
  int fd = -1;
  SNDFILE* file = nullptr;
  // Containers libsndfile does not read (M4A, WebM, the sound of a video) are decoded by FFmpeg.
  std::unique_ptr<detail::MediaFileDecoder> media;
  ~Handle() {
    media.reset();
    if (file) sf_close(file);
    if (fd >= 0) ::close(fd);
  }
};

AudioFile::AudioFile(const std::filesystem::path& fileUrl)
    : url_(fileUrl), handle_(std::make_unique<Handle>()) {
  const std::filesystem::path& path = url_;
  handle_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle_->fd < 0) throw errnoOpenError(path, errno);
  struct stat info {};
  if (::fstat(handle_->fd, &info) != 0) throw errnoOpenError(path, errno);
  if (S_ISDIR(info.st_mode)) {
    throw openError(path, kFileReadUnknown, "because it is a folder, not a file.");
  }
  if (S_ISREG(info.st_mode) && info.st_size == 0) {
    throw openError(path, PlatformError::fileReadCorruptFile, "because it is empty.");
  }
  SF_INFO sfInfo{};
  // libsndfile closes the descriptor it is given when it cannot open the file, whatever it is
  // told, so it gets a copy of its own; ours stays open for the decoder and is closed only once.
  const int sndfileFd = ::fcntl(handle_->fd, F_DUPFD_CLOEXEC, 0);
  if (sndfileFd < 0) throw errnoOpenError(path, errno);
  handle_->file = sf_open_fd(sndfileFd, SFM_READ, &sfInfo, SF_TRUE);
  if (!handle_->file) {
    const std::string sndfileReason = libraryText(sf_strerror(nullptr));
    // The decoder reads at offsets of its own, so it needs a file it can come back to.
    if (!S_ISREG(info.st_mode)) {
      throw openError(path, PlatformError::fileReadCorruptFile,
                      "because it is not a readable audio file (" + sndfileReason + ").");
    }
    openMedia(sndfileReason);
    return;
  }
  auto format = AudioFormat::make(
      CommonFormat::pcmFormatFloat32, sfInfo.samplerate,
      sfInfo.channels > 0 ? static_cast<std::uint32_t>(sfInfo.channels) : 0, false);
  if (!format || sfInfo.frames < 0) {
    throw openError(path, PlatformError::fileReadCorruptFile,
                    "because its header gives no valid sample rate, channel count or length.");
  }
  // Plain and extensible WAV share the RIFF layout; libsndfile reads both short in silence.
  const int container = sfInfo.format & SF_FORMAT_TYPEMASK;
  if ((container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX) && S_ISREG(info.st_mode)) {
    if (auto cut = truncatedWavData(handle_->fd, info.st_size)) {
      throw openError(path, PlatformError::fileReadCorruptFile,
                      "because it is truncated: its header announces " + text::integer(
                          static_cast<std::int64_t>(cut->first)) + " bytes of audio data but only " +
                          text::integer(static_cast<std::int64_t>(cut->second)) + " are present.");
    }
  }
  if (container == SF_FORMAT_MPEG && S_ISREG(info.st_mode)) {
    const std::optional<sf_count_t> frames = countFramesByDecoding(handle_->file, sfInfo.channels);
    if (!frames) {
      throw openError(path, PlatformError::fileReadCorruptFile,
                      "because it is not a readable audio file (it is damaged or cut off: " +
                          libraryText(sf_strerror(handle_->file)) + ").");
    }
    sfInfo.frames = *frames;
  }
  processingFormat_ = *format;
  length_ = sfInfo.frames;
}

void AudioFile::openMedia(const std::string& sndfileReason) {
  const std::filesystem::path& path = url_;
  try {
    // Containers state their length in their own time units, rounded, and before the encoder's
    // priming and padding are trimmed: one pass that decodes everything gives the exact count
    // (and finds damage before the caller has read half the file), the second one is read.
    length_ = detail::MediaFileDecoder(handle_->fd).skipToEnd();
    handle_->media = std::make_unique<detail::MediaFileDecoder>(handle_->fd);
  } catch (const detail::MediaDecodeError& error) {
    const std::string reason = error.kind() == detail::MediaDecodeError::Kind::notMedia
                                   ? sndfileReason
                                   : mediaErrorReason(error);
    throw openError(path, PlatformError::fileReadCorruptFile,
                    "because it is not a readable audio file (" + reason + ").");
  }
  auto format = AudioFormat::make(CommonFormat::pcmFormatFloat32, handle_->media->sampleRate(),
                                  handle_->media->channelCount(), false);
  if (!format) {
    throw openError(path, PlatformError::fileReadCorruptFile,
                    "because its audio stream gives no valid sample rate or channel count.");
  }
  processingFormat_ = *format;
}

AudioFile::~AudioFile() = default;
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;

void AudioFile::read(PcmBuffer& buffer) { read(buffer, buffer.frameCapacity()); }

void AudioFile::read(PcmBuffer& buffer, std::uint32_t frameCount) {
  if (!(buffer.format() == processingFormat_)) {
    throw PlatformError(statusErrorDomain, statusParameterError,
                        "The buffer\u2019s format (" + buffer.format().description() +
                            ") is not the processing format of the audio file " + quoted(url_) +
                            " (" + processingFormat_.description() + ").");
  }
  if (frameCount > buffer.frameCapacity()) {
    throw PlatformError(statusErrorDomain, statusParameterError,
                        "Cannot read " + text::integer(frameCount) + " frames of the audio file " +
                            quoted(url_) + " into a buffer of " +
                            text::integer(buffer.frameCapacity()) + " frames.");
  }
  if (!handle_) {
    throw PlatformError(statusErrorDomain, statusParameterError,
                        "The audio file " + quoted(url_) + " is no longer open.");
  }
  if (handle_->media) {
    readMedia(buffer, frameCount);
    return;
  }
  SNDFILE* file = handle_->file;
  const std::uint32_t channels = processingFormat_.channelCount();
  float* const* planes = buffer.floatChannelData();
  std::uint32_t done = 0;
  std::vector<float> interleaved;
  bool failed = false;
  while (done < frameCount) {
    sf_count_t got = 0;
    if (channels == 1) {
      got = sf_readf_float(file, planes[0] + done, frameCount - done);
    } else {
      const std::uint32_t want = std::min(frameCount - done, kReadChunkFrames);
      interleaved.resize(static_cast<std::size_t>(want) * channels);
      got = sf_readf_float(file, interleaved.data(), want);
      for (std::uint32_t c = 0; c < channels; ++c) {
        float* out = planes[c] + done;
        const float* in = interleaved.data() + c;
        for (sf_count_t i = 0; i < got; ++i) out[i] = in[i * channels];
      }
    }
    if (got < 0) got = 0;
    done += static_cast<std::uint32_t>(got);
    framePosition_ += got;
    if (sf_error(file) != SF_ERR_NO_ERROR) {
      failed = true;
      break;
    }
    if (got == 0) break;  // end of the data
  }
  buffer.setFrameLength(done);
  if (failed) {
    throw PlatformError::file(PlatformError::fileReadCorruptFile, url_.string(),
                              "Reading the audio file " + quoted(url_) + " failed at frame " +
                                  text::integer(framePosition_) + " (" +
                                  libraryText(sf_strerror(file)) + ").");
  }
}

void AudioFile::readMedia(PcmBuffer& buffer, std::uint32_t frameCount) {
  // Never past the counted length, so the frames read always add up to it.
  const auto wanted = static_cast<std::uint32_t>(
      std::min<std::int64_t>(frameCount, std::max<std::int64_t>(length_ - framePosition_, 0)));
  std::uint32_t done = 0;
  try {
    done = handle_->media->read(buffer.floatChannelData(), 0, wanted);
  } catch (const detail::MediaDecodeError& error) {
    buffer.setFrameLength(0);
    throw PlatformError::file(PlatformError::fileReadCorruptFile, url_.string(),
                              "Reading the audio file " + quoted(url_) + " failed at frame " +
                                  text::integer(framePosition_) + " (" + error.what() + ").");
  }
  framePosition_ += done;
  buffer.setFrameLength(done);
}

}  // namespace tessaphon::audio
