// HardSigmoid: v = fma(alpha, x, beta); y = 1 unless v < 1, then v when
// v > 0, else 0 (NaN gives 1).
#ifndef SRC_LAYER_HARDSIGMOID_H_
#define SRC_LAYER_HARDSIGMOID_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class HardSigmoid : public VantrelLayer {
 public:
  // "alpha" (float, default 0.2), "beta" (float, default 0.5).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "HardSigmoid"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  float alpha_ = 0.2f;
  float beta_ = 0.5f;
};

Layer* HardSigmoid_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_HARDSIGMOID_H_
