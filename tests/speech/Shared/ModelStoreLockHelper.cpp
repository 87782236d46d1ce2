// A second process for the loader's cross-process tests:
//   model_store_lock_helper <hub base URL> <cache root>
// loads the voice activity model through the loader and writes every log line of the loader to
// standard output as it happens, then "loaded" or "failed: <reason>".
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/log/LogBackend.h"
#include "speech/Shared/DownloadUtils.h"
#include "speech/Shared/ModelRegistry.h"

namespace {

class PrintingBackend final : public tessaphon::logging::LogBackend {
 public:
  bool isEnabled(tessaphon::logging::LogType) const override { return true; }
  void write(const tessaphon::logging::LogEntry& entry) override {
    if (entry.category != "DownloadUtils") return;
    std::lock_guard lock(mutex_);
    std::printf("%s\n", entry.message.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <hub base URL> <cache root>\n", argv[0]);
    return 2;
  }
  using namespace tessaphon;
  ModelRegistry::setBaseURL(argv[1]);
  logging::setLogBackend(std::make_shared<PrintingBackend>());
  try {
    const auto models = DownloadUtils::loadModels(Repo::vad, {ModelNames::VAD::sileroVadFile},
                                                  argv[2], ml::MLComputeUnits::cpuOnly);
    std::printf("loaded %zu\n", models.size());
    return 0;
  } catch (const std::exception& error) {
    std::printf("failed: %s\n", error.what());
    return 1;
  }
}
