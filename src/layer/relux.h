// ReluX: a = x when x > 0, else 0 (NaN gives 0); y = clip_value when
// clip_value < a, else a.
#ifndef SRC_LAYER_RELUX_H_
#define SRC_LAYER_RELUX_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class ReluX : public VantrelLayer {
 public:
  // "clip_value" (int, required), stored as float; the value read so far (0
  // when the read failed) is stored whatever the result.
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "ReluX"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  float clip_value_ = 0.0f;
};

Layer* ReluX_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_RELUX_H_
