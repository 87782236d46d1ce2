#include "platform/audio/MediaFileDecoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace tessaphon::audio::detail {

namespace {

constexpr int kIoBufferBytes = 64 * 1024;

std::string avText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(error, text, sizeof text) < 0) return "error " + std::to_string(error);
  return text;
}

// FFmpeg writes its diagnostics to standard error unless told otherwise; ours go into the errors
// we throw. A host program that chose a log level of its own keeps it.
void quietLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_QUIET);
  });
}

struct FileCursor {
  int fd = -1;
  std::int64_t position = 0;
};

int readAt(void* opaque, std::uint8_t* buffer, int size) {
  auto* cursor = static_cast<FileCursor*>(opaque);
  for (;;) {
    const ssize_t got = ::pread(cursor->fd, buffer, static_cast<std::size_t>(size), cursor->position);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return AVERROR(errno);
    if (got == 0) return AVERROR_EOF;
    cursor->position += got;
    return static_cast<int>(got);
  }
}

std::int64_t seekTo(void* opaque, std::int64_t offset, int whence) {
  auto* cursor = static_cast<FileCursor*>(opaque);
  struct stat info {};
  const bool sized = ::fstat(cursor->fd, &info) == 0;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return sized ? static_cast<std::int64_t>(info.st_size) : AVERROR(ENOSYS);
    case SEEK_SET:
      break;
    case SEEK_CUR:
      offset += cursor->position;
      break;
    case SEEK_END:
      if (!sized) return AVERROR(ENOSYS);
      offset += info.st_size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  cursor->position = offset;
  return offset;
}

// Playlists, concatenation lists, image sequences and external data references would make the
// demuxer open other files or addresses named inside the file; only the file itself is read.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// Copies `count` samples, `stride` apart in `data` starting at element `first`, into `out`,
// scaled into [-1, 1).
template <typename Sample>
void copyScaled(const std::uint8_t* data, std::size_t first, std::size_t stride, int count,
                double offset, double scale, float* out) {
  const auto* in = reinterpret_cast<const Sample*>(data) + first;
  for (int i = 0; i < count; ++i) {
    out[i] = static_cast<float>((static_cast<double>(in[static_cast<std::size_t>(i) * stride]) -
                                 offset) * scale);
  }
}

void copySamples(AVSampleFormat format, const std::uint8_t* data, std::size_t first,
                 std::size_t stride, int count, float* out) {
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      return copyScaled<std::uint8_t>(data, first, stride, count, 128.0, 1.0 / 128.0, out);
    case AV_SAMPLE_FMT_S16:
      return copyScaled<std::int16_t>(data, first, stride, count, 0.0, 1.0 / 32768.0, out);
    case AV_SAMPLE_FMT_S32:
      return copyScaled<std::int32_t>(data, first, stride, count, 0.0, 1.0 / 2147483648.0, out);
    case AV_SAMPLE_FMT_S64:
      return copyScaled<std::int64_t>(data, first, stride, count, 0.0,
                                      1.0 / 9223372036854775808.0, out);
    case AV_SAMPLE_FMT_FLT:
      return copyScaled<float>(data, first, stride, count, 0.0, 1.0, out);
    case AV_SAMPLE_FMT_DBL:
      return copyScaled<double>(data, first, stride, count, 0.0, 1.0, out);
    default:
      std::fill(out, out + count, 0.0f);
  }
}

bool isKnownSampleFormat(int format) {
  return format >= AV_SAMPLE_FMT_U8 && format < AV_SAMPLE_FMT_NB && format != AV_SAMPLE_FMT_NONE;
}

}  // namespace

struct MediaFileDecoder::State {
  FileCursor cursor;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int streamIndex = -1;
  int sampleRate = 0;
  std::uint32_t channels = 0;
  // The decoded frame being handed out, and how far.
  bool haveFrame = false;
  int frameOffset = 0;
  bool flushed = false;
  bool ended = false;
  // The length the header states, in frames; -1 when it states none.
  std::int64_t statedFrames = -1;

  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }

  [[noreturn]] static void fail(MediaDecodeError::Kind kind, const std::string& reason) {
    throw MediaDecodeError(kind, reason);
  }

  void open() {
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
    if (!buffer) fail(MediaDecodeError::Kind::unsupported, "out of memory");
    io = avio_alloc_context(buffer, kIoBufferBytes, 0, &cursor, readAt, nullptr, seekTo);
    if (!io) {
      av_free(buffer);
      fail(MediaDecodeError::Kind::unsupported, "out of memory");
    }
    format = avformat_alloc_context();
    if (!format) fail(MediaDecodeError::Kind::unsupported, "out of memory");
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->io_open = refuseNestedOpen;
    int status = avformat_open_input(&format, nullptr, nullptr, nullptr);
    if (status < 0) {  // the context is freed on failure; the I/O stays ours
      format = nullptr;
      fail(MediaDecodeError::Kind::notMedia, avText(status));
    }
    status = avformat_find_stream_info(format, nullptr);
    if (status < 0) fail(MediaDecodeError::Kind::damaged, avText(status));

    for (unsigned i = 0; i < format->nb_streams; ++i) {
      AVStream* stream = format->streams[i];
      if (streamIndex < 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        streamIndex = static_cast<int>(i);
      } else {
        stream->discard = AVDISCARD_ALL;
      }
    }
    if (streamIndex < 0) fail(MediaDecodeError::Kind::noAudioStream, "it holds no audio stream");

    AVStream* stream = format->streams[streamIndex];
    // A file cut between two packets ends cleanly, but its index (a whole MP4 sample table,
    // written up front) still lists the packets that are gone.
    struct stat info {};
    if (::fstat(cursor.fd, &info) == 0) {
      const int entries = avformat_index_get_entries_count(stream);
      for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
        if (entry && entry->pos >= 0 && entry->pos + entry->size > info.st_size) {
          fail(MediaDecodeError::Kind::damaged,
               "its index lists audio beyond its last byte, " + std::to_string(info.st_size));
        }
      }
    }
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder) {
      fail(MediaDecodeError::Kind::unsupported,
           std::string("no decoder for its audio codec ") +
               avcodec_get_name(stream->codecpar->codec_id));
    }
    codec = avcodec_alloc_context3(decoder);
    if (!codec) fail(MediaDecodeError::Kind::unsupported, "out of memory");
    status = avcodec_parameters_to_context(codec, stream->codecpar);
    if (status < 0) fail(MediaDecodeError::Kind::unsupported, avText(status));
    codec->pkt_timebase = stream->time_base;
    status = avcodec_open2(codec, decoder, nullptr);
    if (status < 0) fail(MediaDecodeError::Kind::unsupported, avText(status));
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!packet || !frame) fail(MediaDecodeError::Kind::unsupported, "out of memory");

    // The first frame fixes the format (raw streams learn it only by decoding); a stream with no
    // frames at all keeps what its header says.
    sampleRate = codec->sample_rate;
    channels = codec->ch_layout.nb_channels > 0
                   ? static_cast<std::uint32_t>(codec->ch_layout.nb_channels)
                   : 0;
    if (nextFrame()) {
      sampleRate = frame->sample_rate;
      channels = static_cast<std::uint32_t>(frame->ch_layout.nb_channels);
    }
    statedFrames = statedLength(*stream);
  }

  // What the header says the audio lasts, when it says so itself (not a guess from the bit rate
  // or the last timestamps). The whole file's duration stands for the audio's only when the
  // audio is all the file holds: a video's sound may end before its picture.
  std::int64_t statedLength(const AVStream& stream) const {
    if (sampleRate <= 0 || format->duration_estimation_method != AVFMT_DURATION_FROM_STREAM) {
      return -1;
    }
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
      return av_rescale_q(stream.duration, stream.time_base, AVRational{1, sampleRate});
    }
    if (format->nb_streams == 1 && format->duration != AV_NOPTS_VALUE && format->duration > 0) {
      return av_rescale(format->duration, sampleRate, AV_TIME_BASE);
    }
    return -1;
  }

  // Makes `frame` the next decoded frame; false at the end of the stream.
  bool nextFrame() {
    haveFrame = false;
    frameOffset = 0;
    if (ended) return false;
    for (;;) {
      av_frame_unref(frame);
      int status = avcodec_receive_frame(codec, frame);
      if (status == 0) {
        if (frame->nb_samples <= 0) continue;
        if (!isKnownSampleFormat(frame->format)) {
          fail(MediaDecodeError::Kind::unsupported, "its decoder gives an unknown sample format");
        }
        if (sampleRate > 0 && channels > 0 &&
            (frame->sample_rate != sampleRate ||
             static_cast<std::uint32_t>(frame->ch_layout.nb_channels) != channels)) {
          fail(MediaDecodeError::Kind::unsupported,
               "its sample rate or channel count changes inside the stream");
        }
        haveFrame = true;
        return true;
      }
      if (status == AVERROR_EOF) {
        ended = true;
        return false;
      }
      if (status != AVERROR(EAGAIN)) fail(MediaDecodeError::Kind::damaged, avText(status));
      if (flushed) {  // drained: nothing more will come
        ended = true;
        return false;
      }
      status = av_read_frame(format, packet);
      if (status == AVERROR_EOF) {
        flushed = true;
        status = avcodec_send_packet(codec, nullptr);
        if (status < 0 && status != AVERROR_EOF) {
          fail(MediaDecodeError::Kind::damaged, avText(status));
        }
        continue;
      }
      if (status < 0) fail(MediaDecodeError::Kind::damaged, avText(status));
      if (packet->stream_index == streamIndex) {
        if (packet->flags & AV_PKT_FLAG_CORRUPT) {
          av_packet_unref(packet);
          fail(MediaDecodeError::Kind::damaged, "a packet of its audio is cut off or corrupt");
        }
        status = avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
        if (status < 0) fail(MediaDecodeError::Kind::damaged, avText(status));
      } else {
        av_packet_unref(packet);
      }
    }
  }

  // Copies `count` frames of the current frame, from frameOffset, to planes[c][offset...].
  void copyOut(float* const* planes, std::uint32_t offset, int count) const {
    const auto sampleFormat = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(sampleFormat) != 0;
    const auto first = static_cast<std::size_t>(frameOffset);
    for (std::uint32_t c = 0; c < channels; ++c) {
      if (planar) {
        copySamples(sampleFormat, frame->extended_data[c], first, 1, count, planes[c] + offset);
      } else {
        copySamples(sampleFormat, frame->extended_data[0], first * channels + c, channels, count,
                    planes[c] + offset);
      }
    }
  }
};

MediaFileDecoder::MediaFileDecoder(int fd) : state_(std::make_unique<State>()) {
  quietLibraryLog();
  state_->cursor.fd = fd;
  state_->open();
}

MediaFileDecoder::~MediaFileDecoder() = default;

int MediaFileDecoder::sampleRate() const { return state_->sampleRate; }

std::uint32_t MediaFileDecoder::channelCount() const { return state_->channels; }

std::uint32_t MediaFileDecoder::read(float* const* planes, std::uint32_t offset,
                                     std::uint32_t frameCount) {
  State& s = *state_;
  std::uint32_t done = 0;
  while (done < frameCount) {
    if (!s.haveFrame && !s.nextFrame()) break;
    const int available = s.frame->nb_samples - s.frameOffset;
    const int take = static_cast<int>(std::min<std::uint32_t>(
        static_cast<std::uint32_t>(available), frameCount - done));
    s.copyOut(planes, offset + done, take);
    s.frameOffset += take;
    done += static_cast<std::uint32_t>(take);
    if (s.frameOffset >= s.frame->nb_samples) s.haveFrame = false;
  }
  return done;
}

std::int64_t MediaFileDecoder::skipToEnd() {
  State& s = *state_;
  std::int64_t frames = 0;
  while (s.haveFrame || s.nextFrame()) {
    frames += s.frame->nb_samples - s.frameOffset;
    s.haveFrame = false;
  }
  // Containers without an index of every packet (WebM, Matroska, Ogg) end cleanly where a cut
  // file stops; the length in their header shows what is missing. Encoder delay and padding,
  // and headers that round to milliseconds, stay well inside the margin.
  const std::int64_t margin = std::max<std::int64_t>(s.sampleRate / 10, s.statedFrames / 50);
  if (s.statedFrames > 0 && frames + margin < s.statedFrames) {
    s.fail(MediaDecodeError::Kind::damaged,
           "its audio ends after " + std::to_string(frames) + " of the " +
               std::to_string(s.statedFrames) + " frames its header states");
  }
  return frames;
}

}  // namespace tessaphon::audio::detail
