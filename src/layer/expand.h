// Expand: broadcasts an int8, int32 or float32 tensor to the output's shape
// (axes aligned at the end; each input extent equals the output's or is 1).
// The second input, int64, holds the requested shape and only decides
// whether the broadcast is allowed.
#ifndef SRC_LAYER_EXPAND_H_
#define SRC_LAYER_EXPAND_H_

#include <string>
#include <vector>

#include "layer/tile.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Expand : public VantrelLayer {
 public:
  int GetInputCount() const override { return 2; }
  std::string GetType() const override { return "Expand"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  InstanceScratch<tile::RepeatScratch> scratch_;
};

Layer* Expand_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_EXPAND_H_
