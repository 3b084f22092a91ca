// VzChannelShuffle: interleaves the g channel groups of an int8 or float32
// [N, C, H, W] tensor; output channel j * g + k takes input channel
// k * (C / g) + j. Its type name is "VzChannelShuffle", its GetType "Shuffle".
#ifndef SRC_LAYER_VZ_CHANNEL_SHUFFLE_H_
#define SRC_LAYER_VZ_CHANNEL_SHUFFLE_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class VzChannelShuffle : public VantrelLayer {
 public:
  // "group" (int, default 2).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "Shuffle"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int group_ = 2;
};

Layer* VzChannelShuffle_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_VZ_CHANNEL_SHUFFLE_H_
