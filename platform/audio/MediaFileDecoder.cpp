#include "platform/audio/MediaFileDecoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "platform/audio/FileBytes.h"
#include "platform/base/TextFormat.h"

namespace tessaphon::audio::detail {

namespace {

constexpr int kIoBufferBytes = 64 * 1024;

// The demuxers of recordings held in one file. Every other one either opens what the file names
// (playlists, manifests, concatenation lists, session descriptions, image sequences) or makes
// sound up from a score (tracker modules, chiptunes), so a small file could stand for anything.
constexpr char kRecordingDemuxers[] =
    "mov,matroska,ogg,mp3,aac,wav,flac,caf,w64,aiff,asf,amr,avi,mpeg,mpegts";
// No protocol at all: the one input is our own descriptor, and a demuxer that opens a URL by a
// route of its own (not through io_open) finds none it may use.
constexpr char kNoProtocols[] = "none";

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

// The MP4/QuickTime demuxer sizes its index from the counts in the sample tables before it reads
// a single sample: one entry for every sample the tables claim, so a few bytes that claim
// millions of samples make it take gigabytes inside avformat_open_input. MovieTableCheck walks
// the file's own boxes first and refuses tables that claim more than the file's bytes can hold.
class MovieTableCheck {
 public:
  MovieTableCheck(int fd, std::int64_t fileSize) : fd_(fd), fileSize_(fileSize) {}

  // Throws MediaDecodeError (damaged) for a table that claims too much.
  void run() {
    walk(skipId3Tags(), fileSize_, 0);
    for (const Track& track : tracks_) checkTrack(track);
  }

 private:
  // QuickTime's own sound layout (a single time-to-sample entry of one tick per sample) indexes
  // sound in runs of up to 1024 frames and counts frames, not packets: MACE 6:1, the densest
  // codec stored this way, packs six mono frames into a byte.
  static constexpr std::uint64_t kFramesPerByteInRuns = 8;
  static constexpr int kMaxDepth = 16;
  // Entries read per step from a table whose entries are looked at.
  static constexpr std::size_t kEntriesPerRead = 4096;
  static constexpr std::uint64_t kSaturated = std::uint64_t{1} << 62;

  static constexpr std::uint32_t tag(const char (&name)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(name[3]));
  }

  static std::string tagName(std::uint32_t type) {
    std::string name(4, ' ');
    for (int i = 0; i < 4; ++i) {
      const auto c = static_cast<char>(type >> (24 - 8 * i));
      name[static_cast<std::size_t>(i)] = c >= 0x20 && c < 0x7F ? c : '?';
    }
    return name;
  }

  struct Box {
    std::uint32_t type = 0;
    std::int64_t payload = 0;  // first byte after the header
    std::int64_t end = 0;      // one past the last byte, never past the enclosing box or the file
  };

  // What one track's tables claim; the demuxer keeps the last table of each kind it reads, so
  // the largest claim of each kind stands.
  struct Track {
    std::uint32_t handler = 0;
    std::uint64_t samples = 0;       // stsz / stz2 sample count
    std::uint64_t uniformBytes = 0;  // samples times the uniform sample size
    std::uint32_t uniformSize = 0;
    std::uint64_t chunks = 0;          // stco / co64 entries
    std::uint64_t framesPerChunk = 0;  // the largest stsc run
    std::uint64_t timedSamples = 0;    // the last stts's sample counts, added up
    bool soundRuns = false;            // the last stts is one entry of one tick per sample
  };

  bool readAt(std::int64_t offset, void* buffer, std::size_t size) const {
    if (offset < 0 || offset > fileSize_ || static_cast<std::uint64_t>(fileSize_ - offset) < size) {
      return false;
    }
    return readExactlyAt(fd_, buffer, size, static_cast<std::uint64_t>(offset));
  }

  // The demuxer reads the boxes after any ID3v2 tags at the front of the file.
  std::int64_t skipId3Tags() const {
    std::int64_t at = 0;
    std::uint8_t header[10];
    while (readAt(at, header, sizeof header) && std::memcmp(header, "ID3", 3) == 0 &&
           header[3] != 0xFF && header[4] != 0xFF &&
           ((header[6] | header[7] | header[8] | header[9]) & 0x80) == 0) {
      const std::int64_t size = std::int64_t{header[6]} << 21 | std::int64_t{header[7]} << 14 |
                                std::int64_t{header[8]} << 7 | std::int64_t{header[9]};
      at += 10 + size + ((header[5] & 0x10) ? 10 : 0);
    }
    return at;
  }

  // The box starting at `at` inside [.., limit); false when no box header fits there.
  bool readBox(std::int64_t at, std::int64_t limit, Box& box) const {
    std::uint8_t header[16];
    if (limit - at < 8 || !readAt(at, header, 8)) return false;
    std::uint64_t size = bigEndian32(header);
    box.type = bigEndian32(header + 4);
    box.payload = at + 8;
    if (size == 1) {
      if (limit - at < 16 || !readAt(at + 8, header + 8, 8)) return false;
      size = std::uint64_t{bigEndian32(header + 8)} << 32 | bigEndian32(header + 12);
      box.payload = at + 16;
    } else if (size == 0) {  // up to the end of what encloses it
      size = static_cast<std::uint64_t>(limit - at);
    }
    if (size < static_cast<std::uint64_t>(box.payload - at)) return false;
    box.end = size > static_cast<std::uint64_t>(limit - at) ? limit
                                                            : at + static_cast<std::int64_t>(size);
    return true;
  }

  [[noreturn]] void refuse(const std::string& reason) const {
    throw MediaDecodeError(MediaDecodeError::Kind::damaged, reason);
  }

  Track& currentTrack() {
    // Tables before the first track belong to none, but are still held to their own bytes.
    if (tracks_.empty()) tracks_.emplace_back();
    return tracks_.back();
  }

  void walk(std::int64_t begin, std::int64_t end, int depth) {
    if (depth > kMaxDepth) refuse("its boxes nest deeper than " + text::integer(kMaxDepth));
    Box box;
    for (std::int64_t at = begin; readBox(at, end, box); at = box.end) {
      switch (box.type) {
        case tag("trak"):
          tracks_.emplace_back();
          walk(box.payload, box.end, depth + 1);
          break;
        // The demuxer reads the tables wherever these hold them.
        case tag("moov"):
        case tag("mdia"):
        case tag("minf"):
        case tag("stbl"):
        case tag("edts"):
        case tag("dinf"):
        case tag("mvex"):
        case tag("moof"):
        case tag("traf"):
        case tag("udta"):
        case tag("tref"):
        case tag("sinf"):
        case tag("schi"):
        case tag("wave"):
        case tag("ilst"):
          walk(box.payload, box.end, depth + 1);
          break;
        case tag("meta"): {  // a full box in MP4, a plain one in QuickTime
          std::uint8_t head[8];
          const bool plain =
              readAt(box.payload, head, sizeof head) && bigEndian32(head + 4) == tag("hdlr");
          walk(box.payload + (plain ? 0 : 4), box.end, depth + 1);
          break;
        }
        case tag("cmov"):
          // Its tables are compressed, so what they claim cannot be seen before the demuxer
          // inflates them; only early QuickTime movies were written this way.
          throw MediaDecodeError(MediaDecodeError::Kind::unsupported,
                                 "its movie header is compressed");
        case tag("hdlr"): {
          std::uint8_t head[12];
          // Only these change how the demuxer reads a track's sample descriptions; a metadata
          // handler inside the track leaves it as it was.
          if (readAt(box.payload, head, sizeof head) &&
              (bigEndian32(head + 8) == tag("soun") || bigEndian32(head + 8) == tag("vide"))) {
            currentTrack().handler = bigEndian32(head + 8);
          }
          break;
        }
        case tag("stsd"):
          walkSampleDescriptions(box, depth);
          break;
        default:
          checkTable(box);
      }
    }
  }

  // Each sample description ends in boxes of its own (codec configuration, and whatever else the
  // demuxer reads there), after a header whose size depends on the kind of track.
  void walkSampleDescriptions(const Box& stsd, int depth) {
    std::uint8_t head[8];
    if (!readAt(stsd.payload, head, sizeof head)) return;
    const std::uint32_t handler = currentTrack().handler;
    Box entry;
    for (std::int64_t at = stsd.payload + 8; readBox(at, stsd.end, entry); at = entry.end) {
      std::int64_t header = 16;  // reserved bytes and the data reference index
      if (handler == tag("soun")) {
        std::uint8_t version[2];
        header = 36;
        if (readAt(entry.payload + 8, version, sizeof version)) {
          const int v = version[0] << 8 | version[1];
          header += v == 1 ? 16 : v == 2 ? 36 : 0;
        }
      } else if (handler == tag("vide")) {
        header = 86;
      }
      if (entry.end - at > header) walk(at + header, entry.end, depth + 1);
    }
  }

  // A table's entry count, read from `countAt` inside the box, checked against the bytes of the
  // box after it.
  std::uint64_t entriesFitting(const Box& box, std::int64_t countAt, std::uint64_t entryBits,
                               const char* what) const {
    std::uint8_t raw[4];
    if (!readAt(box.payload + countAt, raw, sizeof raw) || box.payload + countAt + 4 > box.end) {
      refuse("its " + tagName(box.type) + " box is cut off");
    }
    const std::uint64_t count = bigEndian32(raw);
    const auto bytes = static_cast<std::uint64_t>(box.end - (box.payload + countAt + 4));
    if (entryBits > 0 && count > bytes * 8 / entryBits) {
      refuse("its " + tagName(box.type) + " box claims " +
             text::integer(static_cast<std::int64_t>(count)) + " " + what + " in " +
             text::integer(static_cast<std::int64_t>(bytes)) + " bytes");
    }
    return count;
  }

  // Calls `each(first, second)` for the two 32-bit words opening each of `count` entries of
  // `entryBytes` bytes from `at`.
  template <typename Each>
  void forEachEntry(std::int64_t at, std::uint64_t count, std::size_t entryBytes, Each each) const {
    std::vector<std::uint8_t> block;
    while (count > 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(count, kEntriesPerRead));
      block.resize(n * entryBytes);
      if (!readAt(at, block.data(), block.size())) return;
      for (std::size_t i = 0; i < n; ++i) {
        each(bigEndian32(&block[i * entryBytes]), bigEndian32(&block[i * entryBytes + 4]));
      }
      at += static_cast<std::int64_t>(block.size());
      count -= n;
    }
  }

  void checkTable(const Box& box) {
    std::uint8_t fullHeader[4] = {};
    switch (box.type) {
      case tag("stsz"): {
        std::uint8_t raw[4];
        if (!readAt(box.payload + 4, raw, sizeof raw) || box.payload + 8 > box.end) {
          refuse("its stsz box is cut off");
        }
        const std::uint32_t size = bigEndian32(raw);
        const std::uint64_t count = entriesFitting(box, 8, size == 0 ? 32 : 0, "sample sizes");
        Track& track = currentTrack();
        track.samples = std::max(track.samples, count);
        if (count * size > track.uniformBytes) {
          track.uniformBytes = count * size;
          track.uniformSize = size;
        }
        break;
      }
      case tag("stz2"): {
        std::uint8_t raw[4];
        if (!readAt(box.payload + 4, raw, sizeof raw)) refuse("its stz2 box is cut off");
        const std::uint64_t count = entriesFitting(box, 8, raw[3], "sample sizes");
        currentTrack().samples = std::max(currentTrack().samples, count);
        break;
      }
      case tag("stsc"): {
        const std::uint64_t count = entriesFitting(box, 4, 96, "runs of chunks");
        Track& track = currentTrack();
        forEachEntry(box.payload + 8, count, 12, [&](std::uint32_t, std::uint32_t frames) {
          track.framesPerChunk = std::max<std::uint64_t>(track.framesPerChunk, frames);
        });
        break;
      }
      case tag("stco"):
      case tag("co64"): {
        const std::uint64_t count =
            entriesFitting(box, 4, box.type == tag("co64") ? 64 : 32, "chunk offsets");
        currentTrack().chunks = std::max(currentTrack().chunks, count);
        break;
      }
      case tag("stts"): {
        const std::uint64_t count = entriesFitting(box, 4, 64, "durations");
        Track& track = currentTrack();
        track.timedSamples = 0;
        track.soundRuns = false;
        forEachEntry(box.payload + 8, count, 8, [&](std::uint32_t samples, std::uint32_t ticks) {
          track.timedSamples = std::min(track.timedSamples + samples, kSaturated);
          track.soundRuns = count == 1 && ticks == 1;
        });
        break;
      }
      case tag("ctts"):
        entriesFitting(box, 4, 64, "time offsets");
        break;
      case tag("stss"):
      case tag("stps"):
        entriesFitting(box, 4, 32, "key samples");
        break;
      case tag("elst"):
        if (!readAt(box.payload, fullHeader, sizeof fullHeader)) refuse("its elst box is cut off");
        entriesFitting(box, 4, fullHeader[0] == 1 ? 160 : 96, "edits");
        break;
      case tag("sbgp"):
        if (!readAt(box.payload, fullHeader, sizeof fullHeader)) refuse("its sbgp box is cut off");
        entriesFitting(box, fullHeader[0] == 1 ? 12 : 8, 64, "sample groups");
        break;
      case tag("trun"): {
        if (!readAt(box.payload, fullHeader, sizeof fullHeader)) refuse("its trun box is cut off");
        const std::uint32_t flags = bigEndian32(fullHeader) & 0xFFFFFF;
        const std::int64_t optional = ((flags & 0x1) ? 4 : 0) + ((flags & 0x4) ? 4 : 0);
        const int fields = std::popcount(flags & 0xF00u);
        std::uint8_t raw[4];
        if (!readAt(box.payload + 4, raw, sizeof raw)) refuse("its trun box is cut off");
        // The sample count comes first; the optional fields follow it.
        Box rest = box;
        rest.payload += optional;
        const std::uint64_t count = bigEndian32(raw);
        if (rest.payload + 8 > rest.end) refuse("its trun box is cut off");
        const auto bytes = static_cast<std::uint64_t>(rest.end - (rest.payload + 8));
        if (count * static_cast<std::uint64_t>(fields) * 4 > bytes) {
          refuse("its trun box claims " + text::integer(static_cast<std::int64_t>(count)) +
                 " samples in " + text::integer(static_cast<std::int64_t>(bytes)) + " bytes");
        }
        holdToFile(count, 1, "a track fragment claims");
        break;
      }
      default:
        break;
    }
  }

  void holdToFile(std::uint64_t claimed, std::uint64_t perByte, const std::string& what) const {
    if (claimed > static_cast<std::uint64_t>(fileSize_) * perByte) {
      refuse(what + " " + text::integer(static_cast<std::int64_t>(claimed)) +
             " samples, more than its " + text::integer(fileSize_) + " bytes can hold");
    }
  }

  void checkTrack(const Track& track) const {
    // Every sample of a track indexed sample by sample is at least one byte of the file.
    const std::uint64_t perByte = track.soundRuns ? kFramesPerByteInRuns : 1;
    holdToFile(track.samples, perByte, "its sample size table claims");
    holdToFile(track.chunks * track.framesPerChunk, perByte, "its sample-to-chunk table claims");
    holdToFile(track.timedSamples, perByte, "its time-to-sample table claims");
    if (!track.soundRuns && track.uniformBytes > static_cast<std::uint64_t>(fileSize_)) {
      refuse("its sample size table claims " +
             text::integer(static_cast<std::int64_t>(track.samples)) + " samples of " +
             text::integer(track.uniformSize) + " bytes, more than its " +
             text::integer(fileSize_) + " bytes can hold");
    }
  }

  int fd_;
  std::int64_t fileSize_;
  std::vector<Track> tracks_;
};

// The demuxer FFmpeg's probe picks for the file, read through a cursor of its own; null when none
// does.
const AVInputFormat* probeDemuxer(int fd) {
  FileCursor cursor{fd, 0};
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  if (!buffer) throw MediaDecodeError(MediaDecodeError::Kind::unsupported, "out of memory");
  AVIOContext* io = avio_alloc_context(buffer, kIoBufferBytes, 0, &cursor, readAt, nullptr, seekTo);
  if (!io) {
    av_free(buffer);
    throw MediaDecodeError(MediaDecodeError::Kind::unsupported, "out of memory");
  }
  const AVInputFormat* found = nullptr;
  if (av_probe_input_buffer2(io, &found, "", nullptr, 0, 0) < 0) found = nullptr;
  av_freep(&io->buffer);
  avio_context_free(&io);
  return found;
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
    format->format_whitelist = av_strdup(kRecordingDemuxers);
    format->protocol_whitelist = av_strdup(kNoProtocols);
    if (!format->format_whitelist || !format->protocol_whitelist) {
      fail(MediaDecodeError::Kind::unsupported, "out of memory");
    }
    // The open goes on with the demuxer probed here (a format outside the whitelist is still
    // refused by it); when none was found, it probes again only to say so.
    const AVInputFormat* probed = probeDemuxer(cursor.fd);
    if (probed && probed == av_find_input_format("mov")) {
      struct stat info {};
      if (::fstat(cursor.fd, &info) != 0) {
        fail(MediaDecodeError::Kind::damaged, avText(AVERROR(errno)));
      }
      MovieTableCheck(cursor.fd, info.st_size).run();
    }
    int status = avformat_open_input(&format, nullptr, probed, nullptr);
    if (status < 0) {  // the context is freed on failure; the I/O stays ours
      format = nullptr;
      if (probed && av_match_list(probed->name, kRecordingDemuxers, ',') <= 0) {
        fail(MediaDecodeError::Kind::notMedia,
             std::string("it is ") + (probed->long_name ? probed->long_name : probed->name) +
                 ", not a recording this reader accepts");
      }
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
