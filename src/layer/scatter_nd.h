// ScatterND: copies the data (int8, int32 or float32) to the output, then
// replaces the slice addressed by each tuple of leading coordinates (rows of
// the int32 index tensor) with the next slice of the updates; a later tuple
// wins.
#ifndef SRC_LAYER_SCATTER_ND_H_
#define SRC_LAYER_SCATTER_ND_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class ScatterND : public VantrelLayer {
 public:
  int GetInputCount() const override { return 3; }
  std::string GetType() const override { return "ScatterND"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  InstanceScratch<std::vector<uint64_t>> offsets_;  // of every scattered slice
};

Layer* ScatterND_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_SCATTER_ND_H_
