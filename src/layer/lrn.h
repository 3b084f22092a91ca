// LRN: local response normalisation across channels of a 4-D float32 NCHW
// tensor: y = x * (k + alpha / size * sum of x^2 over the channel window)
// ^ -beta, the window sum slid from channel to channel.
#ifndef SRC_LAYER_LRN_H_
#define SRC_LAYER_LRN_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class LRN : public VantrelLayer {
 public:
  // "size" (int, required, at least 1), "alpha", "beta", "bias" (float,
  // required).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "LRN"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

  // The window sums S of one item's C planes of P values, x the item's
  // input, q a zeroed buffer of (C + size - 1) planes for the squares.
  void CrossChannelForward(const float* x, float* s, float* q, int64_t channels,
                           int64_t plane) const;

 private:
  // The window sums of one item and its squares with the zero rows around
  // them, kept from call to call.
  struct Scratch {
    std::vector<float> sums, squares;
  };
  InstanceScratch<Scratch> scratch_;
  unsigned int size_ = 1;
  float alpha_ = 0.0f;
  float beta_ = 0.0f;
  float bias_ = 0.0f;
};

Layer* LRN_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_LRN_H_
