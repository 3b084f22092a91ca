// ScaledTanh: y = alpha * tanhf(x * beta) for float32 and float64 tensors of
// one type and shape; float32 takes the vector tanh of vrt/neon_math.h
// (within 2 ulp of tanhf). The float64 path rounds beta * x to float, takes tanhf
// and alpha * t in float and widens the result: single-precision accuracy.
#ifndef SRC_LAYER_SCALEDTANH_H_
#define SRC_LAYER_SCALEDTANH_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class ScaledTanh : public VantrelLayer {
 public:
  // "alpha" and "beta" (float, default 1.0 each).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "ScaledTanh"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  float alpha_ = 0.0f;
  float beta_ = 0.0f;
};

Layer* ScaledTanh_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_SCALEDTANH_H_
