#include "platform/audio/AudioFile.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/audio/FileBytes.h"
#include "platform/audio/MediaFileDecoder.h"
#include "platform/base/PlatformError.h"
#include "platform/base/TextFormat.h"

namespace tessaphon::audio {

namespace {

constexpr std::int64_t kFileReadUnknown = 256;
constexpr std::int64_t kFileReadNoPermission = 257;
constexpr std::int64_t kFileReadTooLarge = 263;
// What is copied from a pipe before it is read; a recording larger than this comes as a file.
constexpr std::uint64_t kMaxSpooledBytes = std::uint64_t{2} << 30;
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

using detail::bigEndian32;
using detail::littleEndian32;
using detail::littleEndian64;
using detail::readExactlyAt;

bool startsWith(const unsigned char* bytes, const char* marker) {
  return std::memcmp(bytes, marker, std::strlen(marker)) == 0;
}

// ---- Pipes ----------------------------------------------------------------------------------

// The decoders seek, and a length can only be counted on data that can be read twice, so a pipe,
// a FIFO or a terminal is first copied into a private temporary file: created without a name
// where the file system allows it, otherwise unlinked at once, readable by its owner only, and
// gone with its descriptor whatever happens.
int openPrivateTemporaryFile() {
  const char* env = std::getenv("TMPDIR");
  const std::string folder = env && *env ? env : "/tmp";
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = folder + "/tessaphon-audio-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  ::unlink(name.c_str());
  ::fchmod(fd, 0600);
  return fd;
}

// Copies what `source` delivers up to its end into a private temporary file and returns that
// file's descriptor; throws when it delivers more than kMaxSpooledBytes.
int spoolToPrivateFile(int source, const std::filesystem::path& path) {
  const int spool = openPrivateTemporaryFile();
  if (spool < 0) throw errnoOpenError(path, errno);
  std::vector<unsigned char> block(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(source, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(spool);
      throw errnoOpenError(path, error);
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > kMaxSpooledBytes) {
      ::close(spool);
      throw openError(path, kFileReadTooLarge,
                      "because it is not a regular file and delivers more than the " +
                          text::integer(static_cast<std::int64_t>(kMaxSpooledBytes >> 30)) +
                          " GiB that can be read from a pipe.");
    }
    for (ssize_t written = 0; written < got;) {
      const ssize_t put =
          ::write(spool, block.data() + written, static_cast<std::size_t>(got - written));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        const int error = errno;
        ::close(spool);
        throw errnoOpenError(path, error);
      }
      written += put;
    }
  }
  // The readers share this descriptor's position and expect to find the file at its start.
  if (::lseek(spool, 0, SEEK_SET) != 0) {
    const int error = errno;
    ::close(spool);
    throw errnoOpenError(path, error);
  }
  return spool;
}

// ---- Which reader ---------------------------------------------------------------------------

// libsndfile guesses a file's type from its first bytes, and whatever it cannot place sends it
// looking for resource forks beside it (paths in the current folder and at the root). So it is
// given only files that begin with a container it reads; the rest goes to FFmpeg untouched. The
// markers are libsndfile's own, including the second word where it checks one (a RIFF file that
// is an AVI is not a WAV); an ID3 tag is skipped, as libsndfile skips it, to see what follows.
bool sndfileReads(int fd, std::uint64_t fileSize) {
  static constexpr unsigned char kW64Riff[16] = {'r',  'i',  'f',  'f',  0x2E, 0x91, 0xCF, 0x11,
                                                 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
  std::uint64_t offset = 0;
  for (int tags = 0; tags < 8; ++tags) {
    unsigned char head[16] = {};
    if (offset >= fileSize) return false;
    const std::size_t got =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, fileSize - offset));
    if (!readExactlyAt(fd, head, got, offset) || got < 4) return false;
    const bool wave = got >= 12 && startsWith(head + 8, "WAVE");
    if ((startsWith(head, "RIFF") || startsWith(head, "RIFX") || startsWith(head, "RF64")) &&
        wave) {
      return true;
    }
    if (startsWith(head, "FORM") && got >= 12 &&
        (startsWith(head + 8, "AIFF") || startsWith(head + 8, "AIFC") ||
         startsWith(head + 8, "8SVX") || startsWith(head + 8, "16SV"))) {
      return true;
    }
    if (startsWith(head, ".snd") || startsWith(head, "dns.") || startsWith(head, "fLaC") ||
        startsWith(head, "OggS") || startsWith(head, "caff")) {
      return true;
    }
    if (got == sizeof head && std::memcmp(head, kW64Riff, sizeof kW64Riff) == 0) return true;
    // An MPEG audio frame header: the sync bits, a defined version, layer, bit rate and rate.
    // (ADTS AAC shares the sync but has layer 0; it is FFmpeg's.)
    if (head[0] == 0xFF && (head[1] & 0xE0) == 0xE0 && ((head[1] >> 3) & 3) != 1 &&
        ((head[1] >> 1) & 3) != 0 && (head[2] >> 4) != 15 && ((head[2] >> 2) & 3) != 3) {
      return true;
    }
    if (got >= 10 && startsWith(head, "ID3") && head[3] >= 2 && head[3] <= 4) {
      // Ten bytes of header, a size in four 7-bit bytes, and a footer of ten when flagged.
      const std::uint64_t size = static_cast<std::uint64_t>(head[6] & 0x7F) << 21 |
                                 static_cast<std::uint64_t>(head[7] & 0x7F) << 14 |
                                 static_cast<std::uint64_t>(head[8] & 0x7F) << 7 |
                                 static_cast<std::uint64_t>(head[9] & 0x7F);
      offset += 10 + size + ((head[5] & 0x10) ? 10 : 0);
      continue;
    }
    return false;
  }
  return false;
}

// ---- Data sizes in headers ------------------------------------------------------------------

// Sizes that writers put in a WAV data chunk when they cannot know the length (a stream to a
// pipe): such files are read as far as their data goes.
bool isStreamingPlaceholder(std::uint32_t size) {
  return size == 0 || size == 0xFFFFFFFFu || size == 0x7FFFF000u || size == 0x7FFFFFFFu;
}

// The same for AIFF's sound data chunk: sox writes 0x7F000008, FFmpeg 0.
bool isAiffStreamingPlaceholder(std::uint32_t size) {
  return size == 0 || size == 0x7F000008u || size == 0x7FFFFFFFu || size == 0xFFFFFFFFu;
}

// The audio data a header announces, and the bytes of it actually present.
struct DataShortfall {
  std::uint64_t announced;
  std::uint64_t present;
};

std::optional<DataShortfall> shortfall(std::uint64_t announced, std::uint64_t present) {
  if (announced > present) return DataShortfall{announced, present};
  return std::nullopt;
}

// RIFF and RF64 (little-endian) and RIFX (big-endian) WAVE files. RF64 keeps the real size of
// its data chunk in the 64-bit "ds64" chunk in front and writes 0xFFFFFFFF into the chunk itself.
std::optional<DataShortfall> riffShortfall(int fd, std::uint64_t fileSize, bool bigEndian,
                                           bool rf64) {
  const auto size32 = [bigEndian](const unsigned char* p) {
    return bigEndian ? bigEndian32(p) : littleEndian32(p);
  };
  std::optional<std::uint64_t> ds64Data;
  std::uint64_t offset = 12;
  for (int chunks = 0; chunks < 64 && offset + 8 <= fileSize; ++chunks) {
    unsigned char chunk[8];
    if (!readExactlyAt(fd, chunk, sizeof chunk, offset)) break;
    const std::uint32_t size = size32(chunk + 4);
    if (rf64 && startsWith(chunk, "ds64")) {
      unsigned char body[16];
      if (size >= 16 && readExactlyAt(fd, body, sizeof body, offset + 8)) {
        ds64Data = littleEndian64(body + 8);
      }
    }
    if (startsWith(chunk, "data")) {
      const std::uint64_t present = fileSize - offset - 8;
      if (rf64 && size == 0xFFFFFFFFu) {
        // 0 and all ones are what a writer leaves when it could not come back to fill them in.
        if (!ds64Data || *ds64Data == 0 || *ds64Data == ~std::uint64_t{0}) return std::nullopt;
        return shortfall(*ds64Data, present);
      }
      if (isStreamingPlaceholder(size)) return std::nullopt;
      return shortfall(size, present);
    }
    offset += 8 + std::uint64_t{size} + (size & 1);
  }
  return std::nullopt;
}

// Sony Wave64: GUID-named chunks whose 64-bit sizes count their own 24-byte header, each padded
// to eight bytes. A streamed file carries a size that cannot be a real one (FFmpeg writes
// 0x7FFFFFFFFFFFFFFF).
std::optional<DataShortfall> w64Shortfall(int fd, std::uint64_t fileSize) {
  static constexpr unsigned char kDataGuid[16] = {'d',  'a',  't',  'a',  0xF3, 0xAC, 0xD3, 0x11,
                                                  0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
  std::uint64_t offset = 40;
  for (int chunks = 0; chunks < 64 && offset + 24 <= fileSize; ++chunks) {
    unsigned char chunk[24];
    if (!readExactlyAt(fd, chunk, sizeof chunk, offset)) break;
    const std::uint64_t size = littleEndian64(chunk + 16);
    if (size < 24 || size >= (std::uint64_t{1} << 62)) return std::nullopt;
    if (std::memcmp(chunk, kDataGuid, sizeof kDataGuid) == 0) {
      return shortfall(size - 24, fileSize - offset - 24);
    }
    offset += (size + 7) & ~std::uint64_t{7};
  }
  return std::nullopt;
}

// AIFF and AIFC: big-endian chunks padded to even sizes; the sound data chunk starts with its
// own offset and block size fields, which its size counts.
std::optional<DataShortfall> aiffShortfall(int fd, std::uint64_t fileSize) {
  std::uint64_t offset = 12;
  for (int chunks = 0; chunks < 64 && offset + 8 <= fileSize; ++chunks) {
    unsigned char chunk[8];
    if (!readExactlyAt(fd, chunk, sizeof chunk, offset)) break;
    const std::uint32_t size = bigEndian32(chunk + 4);
    if (startsWith(chunk, "SSND")) {
      if (isAiffStreamingPlaceholder(size) || size < 8) return std::nullopt;
      const std::uint64_t present = fileSize - offset - 8;
      return shortfall(size - 8, present > 8 ? present - 8 : 0);
    }
    offset += 8 + std::uint64_t{size} + (size & 1);
  }
  return std::nullopt;
}

// Sun/NeXT AU, big-endian ".snd" or little-endian "dns.": the data starts at the offset the
// header gives, and a size of 0xFFFFFFFF means it was not known and runs to the end.
std::optional<DataShortfall> auShortfall(int fd, std::uint64_t fileSize, bool bigEndian) {
  unsigned char header[12];
  if (!readExactlyAt(fd, header, sizeof header, 0)) return std::nullopt;
  const auto field = [&](int at) {
    return bigEndian ? bigEndian32(header + at) : littleEndian32(header + at);
  };
  const std::uint32_t dataOffset = field(4);
  const std::uint32_t size = field(8);
  if (size == 0xFFFFFFFFu || dataOffset > fileSize) return std::nullopt;
  return shortfall(size, fileSize - dataOffset);
}

// For the uncompressed containers: the audio data the header announces when it is more than the
// file holds. libsndfile reads such files short without a word.
std::optional<DataShortfall> announcedDataShortfall(int fd, std::uint64_t fileSize) {
  unsigned char head[12];
  if (!readExactlyAt(fd, head, sizeof head, 0)) return std::nullopt;
  const bool wave = startsWith(head + 8, "WAVE");
  if (startsWith(head, "RIFF") && wave) return riffShortfall(fd, fileSize, false, false);
  if (startsWith(head, "RIFX") && wave) return riffShortfall(fd, fileSize, true, false);
  if (startsWith(head, "RF64") && wave) return riffShortfall(fd, fileSize, false, true);
  if (startsWith(head, "riff") && head[4] == 0x2E && head[5] == 0x91) {
    return w64Shortfall(fd, fileSize);
  }
  if (startsWith(head, "FORM") && (startsWith(head + 8, "AIFF") || startsWith(head + 8, "AIFC"))) {
    return aiffShortfall(fd, fileSize);
  }
  if (startsWith(head, ".snd")) return auShortfall(fd, fileSize, true);
  if (startsWith(head, "dns.")) return auShortfall(fd, fileSize, false);
  return std::nullopt;
}

// ---- Ogg pages ------------------------------------------------------------------------------

// The Ogg page checksum: CRC-32 with polynomial 0x04C11DB7, not reflected, starting from 0.
std::uint32_t oggCrc(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  for (std::size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

// libogg skips a page that fails its checksum and the decoders go on after a gap, and a stream
// cut short has no last page to state its end: both read as less audio than the file promises,
// with no error. So every page is checked before the file is read: the file is nothing but
// whole pages, each with a good checksum; every logical stream begins with its first page,
// numbers its pages without a gap and ends with its last page. Returns what is wrong, if
// anything, as the end of the sentence "couldn't be opened because ...".
std::optional<std::string> oggDefect(int fd, std::uint64_t fileSize) {
  struct Stream {
    std::uint32_t nextSequence;
    bool ended;
  };
  // More than any real file multiplexes or chains; bounds what the walk keeps.
  constexpr std::size_t kMaxStreams = 4096;
  std::unordered_map<std::uint32_t, Stream> streams;
  std::vector<unsigned char> page(27 + 255 + 255 * 255);
  const auto at = [](std::uint64_t offset) {
    return " at byte " + text::integer(static_cast<std::int64_t>(offset));
  };
  std::size_t unended = 0;
  std::uint64_t offset = 0;
  while (offset < fileSize) {
    const std::uint64_t left = fileSize - offset;
    // Taggers append to whole files (an ID3v1 tag, padding); what follows the end of every stream
    // and is not the start of a page takes nothing away. A cut always leaves a page's start.
    unsigned char capture[4] = {};
    const std::size_t captured = static_cast<std::size_t>(std::min<std::uint64_t>(4, left));
    if (!streams.empty() && unended == 0 && readExactlyAt(fd, capture, captured, offset) &&
        std::memcmp(capture, "OggS", captured) != 0) {
      return std::nullopt;
    }
    if (left < 27) {
      if (!readExactlyAt(fd, page.data(), static_cast<std::size_t>(left), offset)) {
        return "it could not be read" + at(offset) + ".";
      }
      if (std::memcmp(page.data(), "OggS", std::min<std::size_t>(4, left)) == 0) {
        return "it is truncated: its last Ogg page is cut off" + at(offset) + ".";
      }
      return "it is damaged: bytes that are not an Ogg page follow" + at(offset) + ".";
    }
    if (!readExactlyAt(fd, page.data(), 27, offset)) {
      return "it could not be read" + at(offset) + ".";
    }
    if (!startsWith(page.data(), "OggS") || page[4] != 0) {
      return "it is damaged: no Ogg page starts" + at(offset) + ".";
    }
    const std::size_t segments = page[26];
    if (left < 27 + segments) {
      return "it is truncated: its last Ogg page is cut off" + at(offset) + ".";
    }
    if (!readExactlyAt(fd, page.data() + 27, segments, offset + 27)) {
      return "it could not be read" + at(offset) + ".";
    }
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += page[27 + i];
    const std::size_t pageSize = 27 + segments + body;
    if (left < pageSize) return "it is truncated: its last Ogg page is cut off" + at(offset) + ".";
    if (!readExactlyAt(fd, page.data() + 27 + segments, body, offset + 27 + segments)) {
      return "it could not be read" + at(offset) + ".";
    }
    const std::uint32_t stated = littleEndian32(page.data() + 22);
    std::memset(page.data() + 22, 0, 4);
    if (oggCrc(0, page.data(), pageSize) != stated) {
      return "it is damaged: the Ogg page" + at(offset) + " fails its checksum.";
    }
    const unsigned char flags = page[5];
    const std::uint32_t serial = littleEndian32(page.data() + 14);
    const std::uint32_t sequence = littleEndian32(page.data() + 18);
    auto found = streams.find(serial);
    if (flags & 0x02) {
      if (found != streams.end()) {
        return "it is damaged: a second first page of an Ogg stream comes" + at(offset) + ".";
      }
      if (streams.size() >= kMaxStreams) {
        return "it is damaged: it holds more than " +
               text::integer(static_cast<std::int64_t>(kMaxStreams)) + " Ogg streams.";
      }
      found = streams.emplace(serial, Stream{sequence, false}).first;
      ++unended;
    } else if (found == streams.end()) {
      return "it is damaged: the Ogg page" + at(offset) + " belongs to no stream begun before it.";
    }
    Stream& stream = found->second;
    if (stream.ended) {
      return "it is damaged: the Ogg page" + at(offset) + " comes after its stream\u2019s end.";
    }
    if (sequence != stream.nextSequence) {
      return "it is damaged: Ogg pages are missing" + at(offset) + " (page " +
             text::integer(sequence) + " follows page " +
             text::integer(static_cast<std::int64_t>(stream.nextSequence) - 1) + ").";
    }
    stream.nextSequence = sequence + 1;
    if (flags & 0x04) {
      stream.ended = true;
      --unended;
    }
    offset += pageSize;
  }
  if (unended > 0) return std::string("it is truncated: an Ogg stream stops before its last page.");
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

PlatformError dataEndsEarlyError(const std::filesystem::path& path, std::int64_t position,
                                 std::int64_t length) {
  return PlatformError::file(
      PlatformError::fileReadCorruptFile, path.string(),
      "Reading the audio file " + quoted(path) + " failed at frame " + text::integer(position) +
          " (the data ends before the file\u2019s length of " + text::integer(length) +
          " frames).");
}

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
  if (!S_ISREG(info.st_mode)) {
    const int spooled = spoolToPrivateFile(handle_->fd, path);
    ::close(handle_->fd);
    handle_->fd = spooled;
    if (::fstat(handle_->fd, &info) != 0) throw errnoOpenError(path, errno);
  }
  if (info.st_size == 0) {
    throw openError(path, PlatformError::fileReadCorruptFile, "because it is empty.");
  }
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);
  unsigned char magic[4] = {};
  const bool ogg = readExactlyAt(handle_->fd, magic, sizeof magic, 0) && startsWith(magic, "OggS");
  if (ogg) {
    if (auto defect = oggDefect(handle_->fd, fileSize)) {
      throw openError(path, PlatformError::fileReadCorruptFile, "because " + *defect);
    }
  }
  if (!sndfileReads(handle_->fd, fileSize)) {
    // libsndfile's own words for what it does not know, as when it was asked.
    openMedia("Format not recognised");
    return;
  }
  SF_INFO sfInfo{};
  // libsndfile closes the descriptor it is given when it cannot open the file, whatever it is
  // told, so it gets a copy of its own; ours stays open for the decoder and is closed only once.
  const int sndfileFd = ::fcntl(handle_->fd, F_DUPFD_CLOEXEC, 0);
  if (sndfileFd < 0) throw errnoOpenError(path, errno);
  handle_->file = sf_open_fd(sndfileFd, SFM_READ, &sfInfo, SF_TRUE);
  if (!handle_->file) {
    openMedia(libraryText(sf_strerror(nullptr)));
    return;
  }
  auto format = AudioFormat::make(
      CommonFormat::pcmFormatFloat32, sfInfo.samplerate,
      sfInfo.channels > 0 ? static_cast<std::uint32_t>(sfInfo.channels) : 0, false);
  if (!format || sfInfo.frames < 0) {
    throw openError(path, PlatformError::fileReadCorruptFile,
                    "because its header gives no valid sample rate, channel count or length.");
  }
  // libsndfile reads an uncompressed container cut short as far as its data goes, in silence.
  if (auto cut = announcedDataShortfall(handle_->fd, fileSize)) {
    throw openError(path, PlatformError::fileReadCorruptFile,
                    "because it is truncated: its header announces " +
                        text::integer(static_cast<std::int64_t>(cut->announced)) +
                        " bytes of audio data but only " +
                        text::integer(static_cast<std::int64_t>(cut->present)) + " are present.");
  }
  const int container = sfInfo.format & SF_FORMAT_TYPEMASK;
  // MPEG audio states an estimate; an Ogg stream states its length in its last page, and FLAC in
  // its stream header, which a frame that does not decode (or a header that lies) can leave
  // short. Counting once gives what the reads deliver.
  if (container == SF_FORMAT_MPEG || container == SF_FORMAT_OGG || container == SF_FORMAT_FLAC) {
    const std::optional<sf_count_t> frames = countFramesByDecoding(handle_->file, sfInfo.channels);
    if (!frames) {
      throw openError(path, PlatformError::fileReadCorruptFile,
                      "because it is not a readable audio file (it is damaged or cut off: " +
                          libraryText(sf_strerror(handle_->file)) + ").");
    }
    // What Ogg and FLAC state is a promise, unless libsndfile says it is unknown (SF_COUNT_MAX:
    // a FLAC total of 0, or an Ogg stream whose end it could not find looking back from the end
    // of the file, as behind a tag appended to a whole file that the page walk saw end).
    const bool stated = container != SF_FORMAT_MPEG && sfInfo.frames != SF_COUNT_MAX;
    if (stated && *frames < sfInfo.frames) {
      throw openError(path, PlatformError::fileReadCorruptFile,
                      std::string(container == SF_FORMAT_OGG
                                      ? "because it is damaged: its last Ogg page states "
                                      : "because it is damaged or cut off: its header states ") +
                          text::integer(sfInfo.frames) + " frames but only " +
                          text::integer(*frames) + " decode.");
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
  // The length is a promise: data that ends before it is a damaged file, never a shorter one.
  if (done < frameCount && framePosition_ < length_) {
    throw dataEndsEarlyError(url_, framePosition_, length_);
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
  if (done < wanted) throw dataEndsEarlyError(url_, framePosition_, length_);
}

}  // namespace tessaphon::audio
