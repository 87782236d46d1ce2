#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace tessaphon::audio::detail {

// Why a container could not be read; AudioFile turns it into the file error it reports.
class MediaDecodeError : public std::runtime_error {
 public:
  enum class Kind {
    notMedia,        // no demuxer recognises the bytes
    noAudioStream,   // a container without sound (a silent video)
    unsupported,     // an audio codec or sample layout this build cannot decode
    damaged,         // the data stops or breaks before its end
  };
  MediaDecodeError(Kind kind, const std::string& reason) : std::runtime_error(reason), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Decodes the first audio stream of a media container (M4A/MP4, WebM/Matroska, MPEG audio, AAC
// streams and the other formats FFmpeg demuxes) to planar 32-bit float at the stream's own rate
// and channel count. Integer samples are scaled like libsndfile scales them (1/32768 for 16 bit).
//
// It reads through the descriptor it is given with positioned reads, so several decoders can walk
// one file at once, and it opens nothing else: only the demuxers of recordings held in one file
// are used, so manifests, playlists, lists and session descriptions are refused rather than
// followed, and so are tracker modules, whose few bytes stand for any amount of sound. An MP4 or
// QuickTime file whose sample tables claim more samples than its bytes can hold is refused as
// damaged before the demuxer sizes its index from them.
class MediaFileDecoder {
 public:
  // Throws MediaDecodeError. `fd` must stay open for the decoder's lifetime.
  explicit MediaFileDecoder(int fd);
  ~MediaFileDecoder();
  MediaFileDecoder(const MediaFileDecoder&) = delete;
  MediaFileDecoder& operator=(const MediaFileDecoder&) = delete;

  int sampleRate() const;
  std::uint32_t channelCount() const;

  // Decodes up to `frameCount` frames into planes[c][offset...]; returns the frames delivered,
  // fewer only at the end of the stream. Throws MediaDecodeError when the data is damaged.
  std::uint32_t read(float* const* planes, std::uint32_t offset, std::uint32_t frameCount);

  // Decodes the rest of the stream and returns how many frames it held. Called on a decoder
  // that has not read yet, it also throws MediaDecodeError when the stream ends well before the
  // length its header states.
  std::int64_t skipToEnd();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessaphon::audio::detail
