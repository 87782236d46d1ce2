#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "platform/net/HttpSession.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {

// Fetches single assets: one file from a URL into a place on disk, or one resource into memory,
// through the caller's session and logger. One request per call, no retries, no state.
class AssetDownloader {
 public:
  AssetDownloader() = delete;

  // Stores fetched bytes at the destination.
  using DataWriter = std::function<void(const std::vector<std::uint8_t>& bytes,
                                        const std::filesystem::path& destination)>;
  // Puts a downloaded temporary file in place at the destination.
  using FileMover = std::function<void(const std::filesystem::path& temporaryFile,
                                       const std::filesystem::path& destination)>;

  // How the bytes reach the destination: fetched into memory and written, or downloaded to a
  // temporary file (beside the destination) and moved.
  class TransferMode {
   public:
    static TransferMode data(DataWriter writer) { return TransferMode(std::move(writer)); }
    static TransferMode file(FileMover mover) { return TransferMode(std::move(mover)); }

    bool isData() const { return std::holds_alternative<DataWriter>(transfer_); }
    const DataWriter* writer() const { return std::get_if<DataWriter>(&transfer_); }
    const FileMover* mover() const { return std::get_if<FileMover>(&transfer_); }

   private:
    explicit TransferMode(std::variant<DataWriter, FileMover> transfer)
        : transfer_(std::move(transfer)) {}
    std::variant<DataWriter, FileMover> transfer_;
  };

  struct Descriptor {
    std::string description;  // names the asset in log lines and errors
    std::string remoteURL;
    std::filesystem::path destinationURL;
    bool skipIfExists = false;
    TransferMode transferMode;
  };

  class Error : public std::exception {
   public:
    enum class Case { invalidResponse };

    // "Unexpected response (status <code>) while downloading <description>"
    static Error invalidResponse(std::string description, int statusCode);

    Case errorCase() const noexcept { return Case::invalidResponse; }
    const std::string& description() const noexcept { return description_; }
    int statusCode() const noexcept { return statusCode_; }
    const char* what() const noexcept override { return text_.c_str(); }

   private:
    Error(std::string description, int statusCode);
    std::string description_;
    int statusCode_;
    std::string text_;
  };

  // Writes through a new file beside the destination that is renamed over it, so the destination
  // holds either all of the new bytes or its earlier content. Throws the platform's file error.
  static const DataWriter defaultDataWriter;
  // Renames the temporary file over the destination, which replaces whatever file is there in one
  // step: a failed move leaves the earlier file as it was. Across file systems the file is first
  // copied beside the destination. Throws the platform's file error.
  static const FileMover defaultFileMover;

  // Fetches the asset unless `skipIfExists` is set and something is at the destination already;
  // returns the destination. Transport errors come unchanged, a status outside 200...299 (or no
  // HTTP response) as Error::invalidResponse before anything is written, and folder and transfer
  // errors as the platform reports them. In the `data` mode the body is held in memory, so it is
  // bounded as the hub's single-file fetches are (DownloadUtils::DownloadConfig::maxFetchBytes,
  // 1 GiB): a larger one fails with HuggingFaceDownloadError::invalidResponse and writes nothing.
  static std::filesystem::path ensure(const Descriptor& descriptor, const net::HttpSession& session,
                                      const AppLogger& logger);

  // Fetches a resource into memory, with the same status check and the same bound on the body.
  static std::vector<std::uint8_t> fetchData(const std::string& url, const std::string& description,
                                             const net::HttpSession& session,
                                             const AppLogger& logger);
};

}  // namespace tessaphon
