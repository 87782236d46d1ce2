#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/audio/AudioFormat.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/base/PlatformError.h"

namespace tessaphon::audio {

// An audio file open for reading: WAV/RF64, AIFF, AU, FLAC, Ogg Opus and Vorbis, MP3, CAF and
// W64 through libsndfile, and what it does not read FFmpeg decodes (AAC and ALAC in M4A/MP4, Opus
// and Vorbis in WebM/Matroska, raw AAC, WMA, the first audio stream of a video). Which one reads
// a file is decided by its first bytes, not by its name: libsndfile gets only files that begin
// with one of its containers, because on anything else it goes looking for resource forks beside
// the file. Whatever the file stores, it is read as 32-bit float, non-interleaved, at the rate and
// channel count its audio decodes to: its processing format. Integer samples are scaled into
// [-1, 1) (by 1/32768 for 16-bit). Nothing is written anywhere but a private temporary copy of
// piped input (below), and nothing but the file itself is opened (a playlist or a reference to
// other media inside a container is not followed).
//
// A pipe, a FIFO, /dev/stdin or any other input that is not a regular file is first copied, up
// to 2 GiB, into a temporary file in $TMPDIR (or /tmp) that has no name, or loses it at once, and
// is readable by its owner only; it goes with the reader, and nothing is left behind. More than
// 2 GiB is refused (file domain code 263).
//
// The length is exactly the frames the reads deliver, and a file that is cut or damaged fails
// rather than reading short. Every failure is a tessaphon::PlatformError whose description names
// the file: file domain code 4 when the file does not exist, 257 when it may not be read, 259
// when it is empty, not audio, damaged or cut off; statusParameterError of statusErrorDomain for
// a buffer that does not fit the file. Found when the file is opened:
// - WAV (plain, WAVE_FORMAT_EXTENSIBLE, big-endian RIFX), RF64 (its 64-bit size in "ds64"), W64,
//   AIFF/AIFC and AU (big- and little-endian) whose data ends before the size their header gives.
//   Only the sizes stream writers leave when they cannot come back are read as far as the data
//   goes: 0, 0x7FFFF000, 0x7FFFFFFF and 0xFFFFFFFF in WAV; 0 and all ones in RF64's "ds64"; sizes
//   that cannot be real in W64 (below its chunk header, or 2^62 and more); 0, 0x7F000008,
//   0x7FFFFFFF and 0xFFFFFFFF in AIFF; 0xFFFFFFFF in AU.
// - Ogg files of any codec that are not whole, checksummed pages from the start to the end of
//   their last stream (a tag behind it is let be), in which a logical stream misses a page, or
//   which end before a stream's last page. An Ogg Opus or Vorbis stream is decoded once to count
//   its frames, and refused when they are fewer than its last page states.
// - An M4A/MP4 whose index lists packets past its end, a WebM or Matroska file that ends well
//   before the length its header states, a packet the decoder cannot decode, and a container
//   without an audio stream (a silent video).
// - A FLAC file is decoded once to count its frames, and refused when damage stops the decoding or
//   the frames are fewer than its stream header states (a total of 0 means unknown).
// MPEG audio resynchronises over damage and a cut MP3 reads as far as its frames go, as libsndfile
// decodes it; its length is counted when it is opened. Should the data of any file still end
// before its length, the read that finds it fails (code 259): a file never reads short.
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
  // are trimmed) or a statement that damage can leave short (Ogg Opus and Vorbis, FLAC) the file
  // is decoded once when it is opened to count them.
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

// The error of a file whose reads end at frame `position`, before its length of `length` frames
// (file domain, code 259, naming the file): what AudioFile throws then, and what a reader of its
// frames reports when they stop short.
PlatformError dataEndsEarlyError(const std::filesystem::path& path, std::int64_t position,
                                 std::int64_t length);

}  // namespace tessaphon::audio
