/*
 * Asks the system for the process id on each call, caching nothing.
 */
#include "MachTaskSelfWrapper/MachTaskSelfWrapper.h"

#include <unistd.h>

extern "C" std::uint32_t get_current_task_port(void) {
  return static_cast<std::uint32_t>(::getpid());
}
