#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PcmBuffer.h"

namespace tessaphon::audio {

// An audio file open for reading: WAV, AIFF, FLAC, Ogg/Opus, MP3, CAF and the other containers
// libsndfile knows, and what it does not know FFmpeg decodes (AAC and ALAC in M4A/MP4, Opus and
// Vorbis in WebM/Matroska, raw AAC, WMA, the first audio stream of a video). Whatever the file
// stores, it is read as 32-bit float, non-interleaved, at the rate and channel count its audio
// decodes to: its processing format. Integer samples are scaled into [-1, 1) (by 1/32768 for
// 16-bit). Nothing is written anywhere, and nothing but the file itself is opened (a playlist or
// a reference to other media inside a container is not followed).
//
// Every failure is a tessaphon::PlatformError whose description names the file: file domain
// code 4 when the file does not exist, 257 when it may not be read, 259 when it is empty, not
// audio, damaged or cut off inside its header; statusParameterError of statusErrorDomain for a
// buffer that does not fit the file. A WAV file (plain or WAVE_FORMAT_EXTENSIBLE) whose data ends
// before the size its header gives is refused (code 259) rather than read short; only the
// placeholder sizes that stream writers leave behind (0, 0x7FFFF000, 0x7FFFFFFF, 0xFFFFFFFF) are
// read as far as the data goes. An M4A/MP4 whose index lists packets past its end, a WebM or
// Matroska file that ends well before the length its header states, and a packet the decoder
// cannot decode are refused alike, code 259, when the file is opened; so is a container without
// an audio stream (a silent video). MPEG audio resynchronises over damage and a cut MP3 reads as
// far as its frames go, as libsndfile decodes it.
//
// Not thread-safe: one reader at a time.
class AudioFile {
 public:
  explicit AudioFile(const std::filesystem::path& fileUrl);
  ~AudioFile();
  AudioFile(AudioFile&&) noexcept;
  AudioFile& operator=(AudioFile&&) noexcept;

  const std::filesystem::path& url() const { return url_; }
  const AudioFormat& processingFormat() const { return processingFormat_; }
  // Length in frames: exactly the frames the reads deliver up to the end. Where a container gives
  // only an estimate (MP3 without an encoder tag, M4A and WebM before their priming and padding
  // are trimmed) the file is decoded once when it is opened to count them.
  std::int64_t length() const { return length_; }
  // The frame that the next read starts at.
  std::int64_t framePosition() const { return framePosition_; }

  // Reads up to the buffer's capacity from the current position; the buffer's frame length is set
  // to the frames actually read (0 at the end of the file).
  void read(PcmBuffer& buffer);
  // The same for at most `frameCount` frames, which must not exceed the buffer's capacity.
  void read(PcmBuffer& buffer, std::uint32_t frameCount);

 private:
  void openMedia(const std::string& sndfileReason);
  void readMedia(PcmBuffer& buffer, std::uint32_t frameCount);

  struct Handle;
  std::filesystem::path url_;
  std::unique_ptr<Handle> handle_;
  // Replaced by the file's own format once it is open.
  AudioFormat processingFormat_{CommonFormat::pcmFormatFloat32, 1, 1, false};
  std::int64_t length_ = 0;
  std::int64_t framePosition_ = 0;
};

}  // namespace tessaphon::audio
