#pragma once

namespace quorvel {

// What the views ask of the application around them.
class WindowActions {
 public:
  virtual ~WindowActions() = default;
  // Opens the window scene "onboarding", or brings it forward when it is open.
  virtual void openOnboardingWindow() = 0;
  // Brings the app to the front, ignoring other applications.
  virtual void activateApplication() = 0;
  virtual void terminateApplication() = 0;
};

}  // namespace quorvel
