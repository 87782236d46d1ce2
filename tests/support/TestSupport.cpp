/*
 * Gives tests their fixture and source folders, temporary folders, whole-file reads and writes,
 * shell commands and a measure of decode quality. The file helpers throw std::runtime_error on
 * failure, whereas the command helpers report through an exit status or a bool.
 */
#include "tests/support/TestSupport.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tessaphon::testing {

std::filesystem::path fixtureDir() { return TESSAPHON_FIXTURE_DIR; }
std::filesystem::path sourceDir() { return TESSAPHON_SOURCE_DIR; }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessaphon-test-XXXXXX").string();
  // mkdtemp creates the folder and overwrites the X's in place, so it needs a writable buffer,
  // which then holds the real name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

int runCommand(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1) return 127;
  // A shell that did not exit normally, such as one killed by a signal, counts as 128, so it never
  // looks like success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool commandExists(const std::string& name) {
  return runCommand("command -v " + shellQuote(name) + " >/dev/null 2>&1") == 0;
}

std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFileBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeFileText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A quote cannot be escaped inside single quotes, so close, escape and reopen: it's becomes
    // 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

double signalToNoiseDb(const std::vector<float>& reference, const std::vector<float>& decoded) {
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < std::min(reference.size(), decoded.size()); ++i) {
    signal += static_cast<double>(reference[i]) * reference[i];
    noise += (static_cast<double>(reference[i]) - decoded[i]) * (reference[i] - decoded[i]);
  }
  // The floor keeps identical signals finite. A reference of {1, 1} decoded as {0.9, 0.9} has
  // signal 2 and noise 0.02, about 20 dB; a silent reference gives minus infinity.
  return 10 * std::log10(signal / std::max(noise, 1e-30));
}

}  // namespace tessaphon::testing
