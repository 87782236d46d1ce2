#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/audio/PcmBuffer.h"
#include "speech/Shared/AppLogger.h"

namespace tessaphon {

// NaN and infinite samples. No sound has them, yet a buffer can (a faulty capture driver, a
// division by zero in the caller's own processing), and what a network makes of them is
// undefined: one such sample can cost the words of a whole window. Every component that hands
// audio to a model treats them as silence, and says so once per recording or stream.

// How many samples are NaN or infinite.
std::size_t countNonFiniteSamples(std::span<const float> samples);

// Replaces every NaN or infinite sample with 0; returns how many there were.
std::size_t silenceNonFiniteSamples(std::span<float> samples);
// The same for the valid frames of a buffer of 32- or 64-bit floats, in any layout. Integer
// samples cannot be NaN or infinite: such a buffer is left as it is and gives 0.
std::size_t silenceNonFiniteSamples(audio::PcmBuffer& buffer);

// The warning that `count` samples of the recording or stream (`scope`) were taken as silence.
// Callers write it for the first buffer of a recording or stream that had any, never per buffer.
void warnNonFiniteSamples(const AppLogger& logger, std::size_t count, std::string_view scope);

}  // namespace tessaphon
