// RandomUniform: fills its float32 (dtype 10) or float64 (dtype 11) output
// with values spread uniformly between "low" and "high" from a Mersenne
// Twister; seeded by "seed" (the same values on every run) or, without it,
// afresh from the platform's random device on every run. The element count
// comes from "shape".
#ifndef SRC_LAYER_RANDOMUNIFORM_H_
#define SRC_LAYER_RANDOMUNIFORM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class RandomUniform : public VantrelLayer {
 public:
  // "dtype" (int, default 10), "high" (float, 1), "low" (float, 0), "shape"
  // (int list, required), "seed" (float, optional: its absence is logged).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "RandomUniform"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int dtype_ = 0;
  float high_ = 0.0f;
  float low_ = 0.0f;
  float seed_ = 0.0f;
  bool has_seed_ = false;
  std::vector<int> shape_;
};

Layer* RandomUniform_layer_creator();

namespace random_uniform {

// The engine seed of a "seed" value: truncated toward zero to an unsigned
// 64-bit value (negative and NaN give 0, 2^64 and above 2^64 - 1), of which
// the low 32 bits are used.
uint32_t SeedOf(float seed);

// Fills every element of y (float32 for `dtype` 10, float64 for 11; the
// caller has checked the type) with fma(high - low, u, low), u uniform in
// [0, 1): one engine output per float32 value, two per float64 value.
// Unseeded, the engine takes one value of the "default" random device;
// when it cannot be opened: "<label> operator random device is
// unavailable" and -1. 0 or -1.
int Fill(const char* label, NDArray* y, int dtype, float high, float low, float seed,
         bool has_seed);

}  // namespace random_uniform
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_RANDOMUNIFORM_H_
