#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaphon::testing {

// Folder of the fixtures generated at build time.
std::filesystem::path fixtureDir();
std::filesystem::path sourceDir();

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a shell command; returns its exit status (127 when the shell could not run).
int runCommand(const std::string& command);
bool commandExists(const std::string& name);

std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path);
void writeFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void writeFileText(const std::filesystem::path& path, const std::string& text);

// Quotes a text for the shell.
std::string shellQuote(const std::string& text);

// Signal-to-noise ratio in dB of `decoded` against `reference`, sample by sample over the length
// both have: how close a lossy decode stays to what was encoded.
double signalToNoiseDb(const std::vector<float>& reference, const std::vector<float>& decoded);

}  // namespace tessaphon::testing
