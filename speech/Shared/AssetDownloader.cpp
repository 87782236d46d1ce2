/*
 * Fetches one asset over HTTP, either to a place on disk or into memory, and puts files in place
 * by rename so that a reader of the destination does not meet a half-written one. The disk path
 * skips an existing destination if asked, creates the folder, fetches, checks the status and only
 * then calls the descriptor's writer or mover. Both default callbacks rely on a scratch file
 * beside the destination, the mover only when a plain rename cannot cross file systems. In-memory
 * bodies, whether bound for a writer or for the caller, share one size limit. Failures leave as
 * exceptions, and scratch files are removed during unwinding.
 */
#include "speech/Shared/AssetDownloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "platform/base/TextFormat.h"
#include "platform/base/Uuid.h"
#include "platform/net/TemporaryFile.h"
#include "speech/Shared/DownloadUtils.h"
#include "speech/Shared/HuggingFaceDownloadError.h"

namespace tessaphon {

namespace fs = std::filesystem;

namespace {

// A new file beside `destination`, so that renaming it over the destination stays on one file
// system. Created like any saved file (the umask applies), and never over an existing name.
class SiblingFile {
 public:
  explicit SiblingFile(const fs::path& destination)
      : path_(destination.parent_path() /
              ("." + destination.filename().string() + "." + Uuid().uuidString() + ".tmp")) {
    // A throw from here skips the destructor, so when O_EXCL finds the name taken, the file that
    // holds it is not unlinked.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) throw net::fileError(errno, path_, "Could not create");
  }
  // Without a successful replace() the scratch file is deleted, which covers each exception thrown
  // between creation and rename.
  ~SiblingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(path_.c_str());
  }
  SiblingFile(const SiblingFile&) = delete;
  SiblingFile& operator=(const SiblingFile&) = delete;

  void write(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    // write(2) may accept fewer bytes than asked: if 65536 are offered and 40000 taken, the next
    // turn offers the remaining 25536. EINTR before any byte was taken simply repeats the call.
    while (size > 0) {
      const ssize_t written = ::write(fd_, bytes, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        throw net::fileError(errno, path_, "Could not write");
      }
      bytes += written;
      size -= static_cast<std::size_t>(written);
    }
  }

  // Makes the content durable, then renames the file over `destination` in one step.
  void replace(const fs::path& destination) {
    if (::fsync(fd_) != 0) throw net::fileError(errno, path_, "Could not synchronize");
    // The member is cleared before closing, so the destructor cannot close the same descriptor
    // again, even if close reports an error.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throw net::fileError(errno, path_, "Could not close");
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
      throw net::fileError(errno, destination, "Could not move a file to");
    }
    // From here on the scratch name no longer exists, and the destructor must not unlink it.
    placed_ = true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool placed_ = false;
};

// Appends the whole source in blocks of 64 KiB. The source descriptor is a plain int, so each way
// out, a throwing target included, has to close it; renaming the target is left to the caller.
void copyInto(const fs::path& source, SiblingFile& target) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw net::fileError(errno, source, "Could not open");
  char block[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw net::fileError(error, source, "Could not read");
    }
    if (n == 0) break;
    try {
      target.write(block, static_cast<std::size_t>(n));
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  ::close(fd);
}

// Accepts 200 to 299 only; an answer that is not HTTP is reported with status -1.
void checkResponse(const net::HttpResponse& response, const std::string& description) {
  if (!response.isHTTP) throw AssetDownloader::Error::invalidResponse(description, -1);
  if (response.statusCode < 200 || response.statusCode > 299) {
    throw AssetDownloader::Error::invalidResponse(description, response.statusCode);
  }
}

// The body of an answer held in memory, bounded as the hub's single-file fetches are: a server
// that sends gigabytes must not get them all in.
net::DataResult boundedData(const net::HttpSession& session, const std::string& url,
                            const AppLogger& logger) {
  net::HttpRequest request;
  request.url = url;
  const std::int64_t limit = DownloadUtils::configuration().maxFetchBytes;
  // Clamped before the cast: a limit of -1 would otherwise turn into the largest unsigned value
  // and lift the bound.
  request.maxBodyBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, limit));
  try {
    return session.data(request);
  } catch (const PlatformError& error) {
    // Only the size overrun is translated; other platform errors continue unchanged.
    if (!net::UrlError::isTooLarge(error)) throw;
    logger.warning("Refusing the answer from " + url + ": it is larger than " +
                   text::integer(static_cast<std::int64_t>(*request.maxBodyBytes)) + " bytes");
    throw HuggingFaceDownloadError::invalidResponse();
  }
}

}  // namespace

// The text reads the member description_, since the parameter has been moved from by then. This
// depends on description_ being declared before text_.
AssetDownloader::Error::Error(std::string description, int statusCode)
    : description_(std::move(description)),
      statusCode_(statusCode),
      text_("Unexpected response (status " + text::integer(statusCode) + ") while downloading " +
            description_) {}

AssetDownloader::Error AssetDownloader::Error::invalidResponse(std::string description,
                                                               int statusCode) {
  return Error(std::move(description), statusCode);
}

const AssetDownloader::DataWriter AssetDownloader::defaultDataWriter =
    [](const std::vector<std::uint8_t>& bytes, const fs::path& destination) {
      SiblingFile file(destination);
      file.write(bytes.data(), bytes.size());
      file.replace(destination);
    };

// Removing the old file first and moving afterwards would lose it whenever the move fails.
const AssetDownloader::FileMover AssetDownloader::defaultFileMover =
    [](const fs::path& temporaryFile, const fs::path& destination) {
      if (::rename(temporaryFile.c_str(), destination.c_str()) == 0) return;
      // Only EXDEV leads to the copy; any other rename error is final.
      if (errno != EXDEV) throw net::fileError(errno, destination, "Could not move a file to");
      // Another file system: copy beside the destination, then rename as above.
      SiblingFile file(destination);
      copyInto(temporaryFile, file);
      // The original is unlinked only after this succeeds, so a failed copy or rename leaves it
      // intact.
      file.replace(destination);
      ::unlink(temporaryFile.c_str());
    };

fs::path AssetDownloader::ensure(const Descriptor& descriptor, const net::HttpSession& session,
                                 const AppLogger& logger) {
  const fs::path& destination = descriptor.destinationURL;
  std::error_code ignored;
  // An error while checking counts as "not there", and the download goes ahead. Existence is the
  // whole test: content and size are not compared.
  if (descriptor.skipIfExists && fs::exists(destination, ignored)) return destination;

  const fs::path folder = destination.parent_path();
  // A bare file name such as "model.bin" has an empty parent path, so there is no folder to
  // create.
  if (!folder.empty()) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw net::fileError(error.value(), folder, "Could not create the folder");
  }

  logger.info("Downloading " + descriptor.description + "\u2026");
  if (const DataWriter* writer = descriptor.transferMode.writer()) {
    net::DataResult result = boundedData(session, descriptor.remoteURL, logger);
    checkResponse(result.response, descriptor.description);
    (*writer)(result.body, destination);
  } else {
    // Downloaded beside the destination, so the mover's rename stays on one file system. The
    // temporary file goes away with `result` whatever the mover did.
    net::HttpRequest request;
    request.url = descriptor.remoteURL;
    net::DownloadResult result = session.download(request, folder.empty() ? fs::path(".") : folder);
    // Checked before the mover runs, so the body of a 404 page cannot replace a good file.
    checkResponse(result.response, descriptor.description);
    (*descriptor.transferMode.mover())(result.file.path(), destination);
  }
  logger.info("Cached " + descriptor.description + " at " + destination.string());
  return destination;
}

std::vector<std::uint8_t> AssetDownloader::fetchData(const std::string& url,
                                                     const std::string& description,
                                                     const net::HttpSession& session,
                                                     const AppLogger& logger) {
  logger.debug("Fetching " + description + " from " + url);
  net::DataResult result = boundedData(session, url, logger);
  checkResponse(result.response, description);
  // A member of a local is not moved implicitly on return; without std::move the whole body would
  // be copied.
  return std::move(result.body);
}

}  // namespace tessaphon
