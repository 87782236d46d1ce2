#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/base/PlatformError.h"

// The app's own failures travel as platform error objects of two domains.
namespace quorvel::errors {

inline constexpr const char* audioCaptureDomain = "AudioCaptureService";
inline constexpr std::int64_t microphoneNotAuthorizedCode = 403;
inline constexpr std::int64_t noInputDeviceCode = 1;
inline constexpr std::int64_t conversionFailedCode = 2;

inline constexpr const char* asrServiceDomain = "AsrService";
inline constexpr std::int64_t asrNotInitializedCode = 1;

tessaphon::PlatformError microphoneNotAuthorized();
tessaphon::PlatformError noInputDevice();
tessaphon::PlatformError conversionFailed();
tessaphon::PlatformError asrNotInitialized();

// The text an error shows after the app's prefixes: the platform's localized description.
std::string describe(std::exception_ptr error);

}  // namespace quorvel::errors
