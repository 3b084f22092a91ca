// RandomUniformLike: RandomUniform with the element count (and, without
// "dtype", the element type) of its input, whose values are not read.
#ifndef SRC_LAYER_RANDOMUNIFORMLIKE_H_
#define SRC_LAYER_RANDOMUNIFORMLIKE_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class RandomUniformLike : public VantrelLayer {
 public:
  // "high" (float, 1), "low" (float, 0), "dtype" (int, optional), "seed"
  // (float, optional); absent optional keys are logged.
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "RandomUniformLike"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int dtype_ = 0;
  bool has_dtype_ = false;
  float high_ = 0.0f;
  float low_ = 0.0f;
  float seed_ = 0.0f;
  bool has_seed_ = false;
};

Layer* RandomUniformLike_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_RANDOMUNIFORMLIKE_H_
