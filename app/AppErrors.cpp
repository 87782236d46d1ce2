/*
 * Builds the app's fixed failures as platform errors from the header's domain and code constants,
 * and turns a caught exception into text for display.
 */
#include "app/AppErrors.h"

namespace quorvel::errors {

tessaphon::PlatformError microphoneNotAuthorized() {
  return tessaphon::PlatformError(audioCaptureDomain, microphoneNotAuthorizedCode,
                                  "Microphone access not authorized");
}

tessaphon::PlatformError noInputDevice() {
  return tessaphon::PlatformError(audioCaptureDomain, noInputDeviceCode, "No audio input device");
}

tessaphon::PlatformError conversionFailed() {
  return tessaphon::PlatformError(audioCaptureDomain, conversionFailedCode,
                                  "The recording could not be converted to 16 kHz");
}

tessaphon::PlatformError asrNotInitialized() {
  return tessaphon::PlatformError(asrServiceDomain, asrNotInitializedCode,
                                  "Failed to initialize ASR");
}

std::string describe(std::exception_ptr error) {
  try {
    // Rethrowing gives access to the exception behind the pointer, which must not be null:
    // rethrowing null is undefined.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return tessaphon::localizedDescription(e);
  } catch (...) {
    // Reached by thrown values outside std::exception, such as an int, which carry no message.
    return "Unknown error";
  }
}

}  // namespace quorvel::errors
