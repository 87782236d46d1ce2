#pragma once

typedef struct _XDisplay Display;

namespace quorvel {

// Xlib reports request errors through one process-wide handler, whose default ends the process.
// Ours records the error instead, so that a refused grab or a missing extension is an answer,
// not a crash.
void installX11ErrorHandler();

// Lets several threads use Xlib, each on a display connection of its own. Call first thing.
void initializeX11Threads();

// Collects the errors of the requests made on a display between construction and finish().
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(Display* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // Waits for the server to answer and returns the first error code, 0 when none.
  int finish();

 private:
  Display* display_;
  bool finished_ = false;
  int error_ = 0;
};

}  // namespace quorvel
