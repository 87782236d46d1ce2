#pragma once

#include <cstdint>

// The current task's port, for the memory readers and the performance monitor. A Linux task is
// named by its process id, so that is what stands in for the port name.
extern "C" std::uint32_t get_current_task_port(void);
