#pragma once

#include <span>

#include "speech/Diarizer/Core/DiarizerTypes.h"

namespace tessaphon {

// Checks of raw audio and of embeddings that the online pipeline offers its callers and applies
// to every embedding before it reaches the speaker database.
struct AudioValidation {
  // Rules in order, each adding its text: shorter than 1 s at 16 kHz ("Audio too short (minimum
  // 1 second)"), no samples ("No audio data"), RMS below 0.01 ("Audio too quiet or silent").
  static AudioValidationResult validateAudio(std::span<const float> samples);
  // Not empty, every value finite, Euclidean norm above 0.1; the length plays no part.
  static bool validateEmbedding(std::span<const float> embedding);
};

}  // namespace tessaphon
