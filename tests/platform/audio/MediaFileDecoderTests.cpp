#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/AudioFile.h"
#include "platform/audio/MediaFileDecoder.h"
#include "platform/base/PlatformError.h"
#include "platform/base/TextFormat.h"
#include "tests/support/FakeHub.h"
#include "tests/support/TestSupport.h"

namespace tessaphon::audio {
namespace {

using detail::MediaDecodeError;
using detail::MediaFileDecoder;
using testing::runCommand;
using testing::shellQuote;
using testing::TempDir;

void ffmpeg(const std::string& arguments) {
  const std::string command = "ffmpeg -nostdin -v error -y " + arguments;
  ASSERT_EQ(runCommand(command), 0) << command;
}

void tone(const std::filesystem::path& file, int rate, int channels, double seconds) {
  const std::string command = "sox -n -r " + std::to_string(rate) + " -c " +
                              std::to_string(channels) + " -b 16 " + shellQuote(file.string()) +
                              " synth " + text::platformDouble(seconds) + " sine 440 vol 0.5";
  ASSERT_EQ(runCommand(command), 0) << command;
}

// The kind of error the decoder gives for `file`, or none when it opens.
std::optional<MediaDecodeError::Kind> decoderError(const std::filesystem::path& file,
                                                   std::string* reason = nullptr) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << file;
  std::optional<MediaDecodeError::Kind> kind;
  try {
    MediaFileDecoder decoder(fd);
  } catch (const MediaDecodeError& error) {
    kind = error.kind();
    if (reason) *reason = error.what();
  }
  ::close(fd);
  return kind;
}

// Opening `file` through AudioFile fails with the reader's clear error that names the file, and
// the text holds `says`.
void expectRefused(const std::filesystem::path& file, const std::string& says) {
  try {
    AudioFile opened(file);
    ADD_FAILURE() << "opened, " << opened.length() << " frames at "
                  << opened.processingFormat().sampleRate() << " Hz";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.domain(), PlatformError::fileDomain);
    EXPECT_EQ(e.code(), PlatformError::fileReadCorruptFile);
    EXPECT_EQ(e.filePath(), file.string());
    EXPECT_NE(e.localizedDescription().find("\u201C" + file.string() + "\u201D"), std::string::npos)
        << e.localizedDescription();
    EXPECT_NE(e.localizedDescription().find(says), std::string::npos) << e.localizedDescription();
  }
}

// Runs in `folder` until destroyed, so that names relative to the current folder land there.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& folder)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// A UDP port on 127.0.0.1 that nothing holds right now.
int freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::string dashManifest(const std::string& baseUrl) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
         "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" "
         "mediaPresentationDuration=\"PT2S\" minBufferTime=\"PT1S\">\n"
         " <Period>\n  <AdaptationSet mimeType=\"audio/mp4\">\n"
         "   <Representation id=\"a\" bandwidth=\"256000\">\n"
         "    <BaseURL>" +
         baseUrl +
         "</BaseURL>\n"
         "   </Representation>\n  </AdaptationSet>\n </Period>\n</MPD>\n";
}

// A four-channel ProTracker module of one pattern that plays a looped square wave: 2 KB that a
// tracker renders into as much sound as its song asks for.
std::vector<std::uint8_t> trackerModule() {
  std::vector<std::uint8_t> bytes(20, 0);
  const char title[] = "loop";
  std::memcpy(bytes.data(), title, sizeof title - 1);
  for (int sample = 0; sample < 31; ++sample) {
    std::uint8_t header[30] = {};
    if (sample == 0) {
      header[22] = 0, header[23] = 32;  // 32 words
      header[25] = 64;                  // full volume
      header[28] = 0, header[29] = 32;  // looped over its whole length
    }
    bytes.insert(bytes.end(), header, header + sizeof header);
  }
  bytes.push_back(1);  // one position in the song
  bytes.push_back(127);
  bytes.resize(bytes.size() + 128, 0);  // it plays pattern 0
  for (const char c : std::string("M.K.")) bytes.push_back(static_cast<std::uint8_t>(c));
  std::vector<std::uint8_t> pattern(64 * 4 * 4, 0);
  pattern[0] = 0x01, pattern[1] = 0xAC, pattern[2] = 0x10;  // C-2 with sample 1
  bytes.insert(bytes.end(), pattern.begin(), pattern.end());
  for (int i = 0; i < 64; ++i) bytes.push_back(i < 32 ? 0x60 : 0xA0);
  return bytes;
}

// An MP4 box tree, enough to rewrite the tables of a small file ffmpeg made (32-bit sizes).
struct Mp4Box {
  std::string type;
  std::vector<std::uint8_t> payload;  // of a leaf
  std::vector<Mp4Box> children;
  bool container = false;
};

std::vector<Mp4Box> parseBoxes(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> containers = {"moov", "trak", "mdia", "minf", "stbl",
                                                   "moof", "traf", "edts", "dinf", "mvex"};
  std::vector<Mp4Box> boxes;
  std::size_t at = 0;
  while (at + 8 <= size) {
    const std::uint32_t length = std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 |
                                 std::uint32_t{data[at + 2]} << 8 | data[at + 3];
    if (length < 8 || at + length > size) break;
    Mp4Box box;
    box.type.assign(reinterpret_cast<const char*>(data + at + 4), 4);
    box.container = containers.count(box.type) > 0;
    if (box.container) {
      box.children = parseBoxes(data + at + 8, length - 8);
    } else {
      box.payload.assign(data + at + 8, data + at + length);
    }
    boxes.push_back(std::move(box));
    at += length;
  }
  return boxes;
}

void appendBig32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::vector<std::uint8_t> serialize(const std::vector<Mp4Box>& boxes) {
  std::vector<std::uint8_t> out;
  for (const Mp4Box& box : boxes) {
    const std::vector<std::uint8_t> body = box.container ? serialize(box.children) : box.payload;
    appendBig32(out, static_cast<std::uint32_t>(body.size() + 8));
    out.insert(out.end(), box.type.begin(), box.type.end());
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

// Every box of type `type` in the tree.
void collect(std::vector<Mp4Box>& boxes, const std::string& type, std::vector<Mp4Box*>& found) {
  for (Mp4Box& box : boxes) {
    if (box.type == type) found.push_back(&box);
    collect(box.children, type, found);
  }
}

// Rewrites every `type` box of the MP4 file `from` with `edit` into `to`.
void rewriteBoxes(const std::filesystem::path& from, const std::filesystem::path& to,
                  const std::string& type,
                  const std::function<void(std::vector<std::uint8_t>&)>& edit) {
  const auto bytes = testing::readFileBytes(from);
  std::vector<Mp4Box> boxes = parseBoxes(bytes.data(), bytes.size());
  std::vector<Mp4Box*> found;
  collect(boxes, type, found);
  ASSERT_FALSE(found.empty()) << "no " << type << " in " << from;
  for (Mp4Box* box : found) edit(box->payload);
  testing::writeFileBytes(to, serialize(boxes));
}

std::vector<std::uint8_t> fullBox(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> out;
  for (const std::uint32_t word : words) appendBig32(out, word);
  return out;
}

class MediaFileDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::commandExists("ffmpeg")) << "ffmpeg is needed";
    ASSERT_TRUE(testing::commandExists("sox")) << "sox is needed";
  }
  TempDir dir_;
};

// Manifests, playlists, concatenation lists and session descriptions name other files and
// addresses; a tracker module and a picture are no recordings. Saved under audio names, each is
// refused when it is opened: the files and the server they name are never read.
TEST_F(MediaFileDecoderTest, RefusesFilesThatNameOtherFilesAddressesOrPorts) {
  // A recording of the kind the manifests' own segments are.
  const auto secret = dir_ / "secret.m4a";
  {
    const auto wav = dir_ / "secret.wav";
    tone(wav, 16000, 1, 2);
    ffmpeg("-i " + shellQuote(wav.string()) + " -c:a aac " + shellQuote(secret.string()));
  }
  testing::FakeHub server;
  testing::FakeHub::Route served;
  served.file = secret;
  served.contentType = "audio/mp4";
  server.setRoute("/secret.m4a", served);
  const std::string url = server.baseURL() + "/secret.m4a";

  struct Case {
    std::string name;
    std::string content;
  };
  std::vector<Case> cases = {
      {"dash-relative.m4a", dashManifest("secret.m4a")},
      {"dash-absolute.m4a", dashManifest(secret.string())},
      {"dash-file-url.mp3", dashManifest("file:" + secret.string())},
      {"dash-http.m4a", dashManifest(url)},
      {"playlist.m4a", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + url +
                           "\n#EXTINF:2.0,\nsecret.m4a\n#EXT-X-ENDLIST\n"},
      {"list.m4a", "ffconcat version 1.0\nfile secret.wav\nfile secret.wav\n"},
      {"session.m4a",
       "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=call\nc=IN IP4 127.0.0.1\nt=0 0\n"
       "m=audio " +
           std::to_string(freeUdpPort()) + " RTP/AVP 0\na=rtpmap:0 PCMU/8000\n"},
  };
  for (const Case& c : cases) testing::writeFileText(dir_ / c.name, c.content);
  const auto module = trackerModule();
  ASSERT_LT(module.size(), 2300u);
  testing::writeFileBytes(dir_ / "tune.m4a", module);
  cases.push_back({"tune.m4a", ""});
  ffmpeg("-f lavfi -i color=c=red:size=16x16 -frames:v 1 -f image2 " +
         shellQuote((dir_ / "picture.m4a").string()));
  cases.push_back({"picture.m4a", ""});

  // Names relative to the current folder would find the secret file here.
  InFolder inside(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / c.name;
    std::string reason;
    EXPECT_EQ(decoderError(path, &reason), MediaDecodeError::Kind::notMedia) << reason;
    expectRefused(path, "because it is not a readable audio file (");
  }
  EXPECT_TRUE(server.requests().empty()) << server.requests().front().path;
}

// Sample tables that claim millions of samples in a few kilobytes, as the demuxer would size its
// index from them: refused before the demuxer reads them, as damaged files that name themselves.
TEST_F(MediaFileDecoderTest, RefusesSampleTablesThatClaimMoreThanTheFileHolds) {
  constexpr std::uint32_t kClaimed = 89'000'000;
  const auto source = dir_ / "source.wav";
  tone(source, 16000, 1, 1);
  const auto m4a = dir_ / "tiny.m4a";
  ffmpeg("-i " + shellQuote(source.string()) + " -c:a aac -b:a 32k " + shellQuote(m4a.string()));
  const auto fragmented = dir_ / "fragmented.m4a";
  ffmpeg("-i " + shellQuote(source.string()) +
         " -c:a aac -b:a 32k -movflags frag_keyframe+empty_moov -frag_duration 200000 " +
         shellQuote(fragmented.string()));
  const auto pcm = dir_ / "pcm.mov";
  ffmpeg("-i " + shellQuote(source.string()) + " -c:a pcm_s16le " + shellQuote(pcm.string()));
  for (const auto& good : {m4a, fragmented, pcm}) {
    EXPECT_FALSE(decoderError(good).has_value()) << good;
  }

  struct Case {
    std::string name;
    std::filesystem::path from;
    std::string box;
    std::function<void(std::vector<std::uint8_t>&)> edit;
  };
  const Case cases[] = {
      // One-byte samples, all in one chunk: the index of 89 million entries took 2.1 GB.
      {"uniform.m4a", m4a, "stsz",
       [&](auto& p) {
         p = fullBox({0, 1, kClaimed});
       }},
      {"uniform-one-chunk.m4a", dir_ / "uniform.m4a", "stsc",
       [&](auto& p) {
         p = fullBox({0, 1, 1, kClaimed, 1});
       }},
      // A size table whose count runs far past the sizes it holds.
      {"sizes.m4a", m4a, "stsz",
       [&](auto& p) { std::memcpy(p.data() + 8, fullBox({kClaimed}).data(), 4); }},
      // QuickTime sound indexed in runs: one run claims four billion frames in every chunk.
      {"runs.mov", pcm, "stsc",
       [&](auto& p) {
         p = fullBox({0, 1, 1, 0xFFFFFFFFu, 1});
       }},
      // A fragment that claims 89 million samples and holds no entry for any of them.
      {"fragment.m4a", fragmented, "trun",
       [&](auto& p) {
         const std::uint32_t flags = std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
         const std::size_t head = 8 + ((flags & 1) ? 4 : 0) + ((flags & 4) ? 4 : 0);
         std::vector<std::uint8_t> rewritten = fullBox({flags & ~0xF00u, kClaimed});
         rewritten.insert(rewritten.end(), p.begin() + 8, p.begin() + head);
         p = rewritten;
       }},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    rewriteBoxes(c.from, dir_ / c.name, c.box, c.edit);
    if (c.name != "uniform.m4a") names.push_back(c.name);  // that one is a step to the next
  }
  {
    // The same behind an ID3 tag, which the demuxer skips before it reads the boxes.
    const auto tagged = dir_ / "tagged.aac";
    ffmpeg("-i " + shellQuote(source.string()) + " -c:a aac -f adts -write_id3v2 1 " +
           "-metadata title=Memo " + shellQuote(tagged.string()));
    auto bytes = testing::readFileBytes(tagged);
    ASSERT_GE(bytes.size(), 10u);
    ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "ID3");
    bytes.resize(10 + (std::size_t{bytes[6]} << 21 | std::size_t{bytes[7]} << 14 |
                       std::size_t{bytes[8]} << 7 | bytes[9]));
    const auto boxes = testing::readFileBytes(dir_ / "uniform-one-chunk.m4a");
    bytes.insert(bytes.end(), boxes.begin(), boxes.end());
    testing::writeFileBytes(dir_ / "tagged.m4a", bytes);
    names.push_back("tagged.m4a");
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto path = dir_ / name;
    ASSERT_LT(std::filesystem::file_size(path), 128u * 1024);
    std::string reason;
    EXPECT_EQ(decoderError(path, &reason), MediaDecodeError::Kind::damaged) << reason;
    // Said by the check of the tables, not by the demuxer after it built its index.
    EXPECT_NE(reason.find(" claims "), std::string::npos) << reason;
    expectRefused(path, "because it is not a readable audio file (it is damaged or cut off: ");
  }
}

// Each container the reader accepts still opens, with the length and the sound it was made
// with; among them the MP4 family's layouts the table check walks (QuickTime sound in runs,
// fragments, a video's sound, 3GP).
TEST_F(MediaFileDecoderTest, ReadsRecordingsOfEveryAcceptedContainer) {
  const auto mono = dir_ / "mono.wav";
  tone(mono, 16000, 1, 1.5);
  struct Case {
    std::string name;
    std::string encode;  // ffmpeg arguments between the input and the output
    std::int64_t slack;  // frames the codec may add or trim
  };
  const Case cases[] = {
      {"pcm.mov", "-c:a pcm_s16le", 0},
      {"ima.mov", "-c:a adpcm_ima_qt", 64},
      {"alac.m4a", "-c:a alac", 0},
      // Without an edit list the priming and padding stay in.
      {"fragmented.m4a", "-c:a aac -movflags frag_keyframe+empty_moov -frag_duration 300000", 2048},
      {"voice.3gp", "-c:a aac -ar 16000", 1024},
      {"clip.mov",
       "-f lavfi -i testsrc=size=32x24:rate=5 -map 1:v -map 0:a -c:v mpeg4 "
       "-c:a pcm_s16le -shortest",
       3200},
      {"song.mka", "-c:a libvorbis", 1024},
      {"talk.wma", "-c:a wmav2", 2048},
      {"clip.avi", "-c:a pcm_s16le", 0},
      {"broadcast.ts", "-c:a mp2", 1152},
      {"disc.mpg", "-c:a mp2 -f vob", 1152},
      {"raw.aac", "-c:a aac -f adts", 2048},
      {"sound.caf", "-c:a adpcm_ima_qt", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / c.name;
    ffmpeg("-i " + shellQuote(mono.string()) + " " + c.encode + " " + shellQuote(path.string()));
    AudioFile file(path);
    EXPECT_EQ(file.processingFormat().sampleRate(), 16000);
    EXPECT_EQ(file.processingFormat().channelCount(), 1u);
    EXPECT_LE(std::abs(file.length() - 24000), c.slack) << file.length();
    PcmBuffer buffer(file.processingFormat(), static_cast<std::uint32_t>(file.length()));
    file.read(buffer);
    ASSERT_EQ(buffer.frameLength(), file.length());
    double energy = 0;
    for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
      energy += buffer.floatChannelData()[0][i] * buffer.floatChannelData()[0][i];
    }
    // A sine at half scale.
    EXPECT_NEAR(std::sqrt(energy / std::max<std::uint32_t>(buffer.frameLength(), 1)),
                0.5 / std::sqrt(2.0), 0.05);
  }
}

}  // namespace
}  // namespace tessaphon::audio
