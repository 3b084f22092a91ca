// Axpy: out = Y + a * X with one scale per (item, channel): X and Y are
// (N, C, H, W), a holds an N x C matrix (shape (N, C) or (N, C, 1, 1)), and
// each sum is one fused multiply-add. Inputs: a, X, Y.
#ifndef SRC_LAYER_AXPY_H_
#define SRC_LAYER_AXPY_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Axpy : public VantrelLayer {
 public:
  std::string GetType() const override { return "Axpy"; }
  int GetInputCount() const override { return 3; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
};

Layer* Axpy_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_AXPY_H_
