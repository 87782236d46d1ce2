// A program of its own that loads a model and predicts once, as a user's program does: the test
// runs it with a fresh HOME and TMPDIR to see what a model load leaves behind. Prints the
// telemetry setting it ran with.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/ml/MLModel.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    using namespace tessaphon::ml;
    auto model = MLModel::load(argv[1]);
    auto x = MLMultiArray::make({1, 4}, MLMultiArrayDataType::float32);
    auto y = MLMultiArray::make({1, 4}, MLMultiArrayDataType::float32);
    for (int i = 0; i < 4; ++i) {
      x->setValue(i, float(i));
      y->setValue(i, 1.0f);
    }
    MLDictionaryFeatureProvider input({{"x", MLFeatureValue(x)}, {"y", MLFeatureValue(y)}});
    auto z = model->prediction(input)->featureValue("z")->multiArrayValue();
    const char* setting = std::getenv("ORT_DISABLE_TELEMETRY");
    std::printf("z3=%d telemetry-setting=%s\n", static_cast<int>((*z)[3]), setting ? setting : "");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
