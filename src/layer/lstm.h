// Lstm: one long short-term memory layer over a time-major sequence, in
// single precision, forward in time over the first direction, with the
// activations sigmoid, tanh, tanh, peepholes and no clipping.
//
// Inputs by count: 3 (X, W, R; zero biases, peepholes and initial states),
// 4 (+ B) or 8 (+ B, sequence_lens, initial_h, initial_c, P). Gate blocks in
// W, R, B (Wb then Rb) and P run in the order i, o, f, c (P: i, o, f).
// Outputs: Y (every step's hidden state), then optionally Y_h (the last
// hidden state) and Y_c (the last cell state).
//
// Per step, each sub-step over the whole batch:
//   Gx = Xt W0^T, Gh = H R0^T (one GEMM each)
//   pre = ((Gx + Gh) + Wb) + Rb
//   i = s(fmaf(P_i, C, pre_i)), f = s(fmaf(P_f, C, pre_f)), g = tanhf(pre_c)
//   C = fmaf(C, f, i * g), o = s(fmaf(P_o, C, pre_o)), H = o * tanhf(C)
// with s(x) = 1 / (1 + expf(-x)).
#ifndef SRC_LAYER_LSTM_H_
#define SRC_LAYER_LSTM_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/recurrent_common.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Lstm : public VantrelLayer {
 public:
  int GetInputCount() const override { return input_num_args_; }
  int GetOutputCount() const override { return output_num_args_; }
  std::string GetType() const override { return "Lstm"; }
  // "input_num_args" (int, default 3) and "output_num_args" (int, default 2,
  // 1 to 3); refuses "direction" other than "forward", other activations,
  // "clip", "activation_alpha" and "activation_beta".
  int Init(const AttributeMap& attributes) override;
  // Works from the sizes of the vectors given, not from the members. -1
  // after a record with the outputs untouched.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
  using VantrelLayer::Forward;
  using VantrelLayer::Init;

 private:
  InstanceScratch<recurrent::Buffers> buffers_;
  int32_t input_num_args_ = 3;
  int32_t output_num_args_ = 2;
};

Layer* Lstm_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_LSTM_H_
