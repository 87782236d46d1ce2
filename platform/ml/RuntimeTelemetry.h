#pragma once

// The ONNX Runtime build the set-up unpacks carries its maker's usage telemetry: when the first
// environment is created it writes a device id and an event database under ~/.cache, a session
// file and one debug log per process in the temporary folder, one event per model load (with the
// program's path and the OS release), and it uploads them when it finds a CA bundle. Turning it
// off once the environment exists is too late; the runtime only skips all of it when
// ORT_DISABLE_TELEMETRY is set as it starts. An on-device speech package sends nothing and
// writes nothing outside its own folders, so every program here sets the variable before main,
// that is before any thread of its own and before any environment.
//
// Header-only on purpose: programs that make bare environments without linking platform/ml
// include it too. A value the user set (the runtime honours 1, true, yes and on) is kept.

#include <cstdlib>

namespace tessaphon::ml {

inline void keepRuntimeTelemetryOff() noexcept { ::setenv("ORT_DISABLE_TELEMETRY", "1", 0); }

namespace detail {
// Initialised while the program starts, in every program that includes this header.
inline const bool runtimeTelemetryKeptOff = (keepRuntimeTelemetryOff(), true);
}  // namespace detail

}  // namespace tessaphon::ml
