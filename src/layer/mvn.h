// MVN: subtracts the mean of every plane (or, "across_channels", of every
// item) of a 4-D float32 NCHW tensor and, "normalize_variance", divides by
// its standard deviation plus eps (outside the root).
#ifndef SRC_LAYER_MVN_H_
#define SRC_LAYER_MVN_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class MVN : public VantrelLayer {
 public:
  // "normalize_variance" (int, 1), "across_channels" (int, 0): non-zero is
  // true; "eps" (float, 1e-9).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "MVN"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int normalize_variance_ = 1;
  int across_channels_ = 0;
  float eps_ = 1e-9f;
};

Layer* MVN_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_MVN_H_
