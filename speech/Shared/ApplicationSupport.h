#pragma once

#include <filesystem>

namespace tessaphon {

// The user's application data folder: $XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share. Throws PlatformError (no such file) when no home folder can be found.
std::filesystem::path applicationSupportDirectory();

// The root of the model cache: applicationSupportDirectory() / "Tessaphon" / "Models", with one
// folder per hub repository below it. Not created here.
std::filesystem::path modelCacheDirectory();

}  // namespace tessaphon
