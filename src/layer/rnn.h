// RNN: a plain tanh recurrence over a time-major sequence, in single
// precision, forward in time over the first direction:
//   a = sum_j fmaf(Xt[b][j], W[i][j], .), r = sum_j fmaf(H[b][j], R[i][j], .)
//   h = tanhf(r + a), or tanhf(((r + a) + Wb[i]) + Rb[i]) with a bias
// each sum from 0 in ascending j, each step wholly from the previous state.
//
// Inputs by position: X, W, R, then optionally B (Wb then Rb),
// sequence_lens, initial_h (its first batch x hidden values). Output 0 is
// zero-filled and its first batch x hidden elements receive the final state;
// output 1 (Y_h), when present, receives the final state as well.
#ifndef SRC_LAYER_RNN_H_
#define SRC_LAYER_RNN_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/recurrent_common.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class RNN : public VantrelLayer {
 public:
  int GetInputCount() const override { return input_num_args_; }
  int GetOutputCount() const override { return output_num_args_; }
  std::string GetType() const override { return "RNN"; }
  // Reads the seven defaulted attributes without looking at the results,
  // then requires "input_num_args" and "output_num_args" (1 or 2); refuses
  // "direction" other than "forward", activations other than "Tanh",
  // "clip", "activation_alpha" and "activation_beta".
  int Init(const AttributeMap& attributes) override;
  // -1 after a record with the outputs untouched.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
  using VantrelLayer::Forward;
  using VantrelLayer::Init;

 private:
  InstanceScratch<recurrent::Buffers> buffers_;
  // Stored, without effect on Forward.
  std::vector<float> activation_alpha_;
  std::vector<float> activation_beta_;
  std::vector<float> initial_h_;
  std::string activations_ = "Tanh";
  std::string direction_ = "forward";
  int32_t hidden_size_ = 1;
  int32_t layout_ = 0;
  int32_t input_num_args_ = 0;
  int32_t output_num_args_ = 0;
};

Layer* RNN_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_RNN_H_
