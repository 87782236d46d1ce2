#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "speech/ASR/ASRTypes.h"

namespace tessaphon::asrtest {

// `f` must throw ASRError processingFailed with exactly `message`.
inline void expectProcessingFailed(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
    EXPECT_EQ(e.message(), message);
  }
}

}  // namespace tessaphon::asrtest
