// Gru: one gated recurrent unit layer over a time-major sequence, in single
// precision, forward in time over the first direction, with the activations
// sigmoid and tanh and no clipping.
//
// Inputs by count: 3 (X, W, R; zero bias and initial state), 4 (+ B) or 6
// (+ B, sequence_lens, initial_h). Gate blocks in W, R and B (Wb then Rb)
// run in the order z, r, h. Outputs: Y (every step's hidden state), then
// optionally Y_h (the last hidden state).
//
// Per step, each sub-step over the whole batch:
//   z, r = 1 / (1 + expf(-(((H R^T + Xt W^T) + Wb) + Rb)))
//   linear_before_reset != 0: n = tanhf(((H R_h^T + Rb_h) * r + Xt W_h^T) + Wb_h)
//   linear_before_reset == 0: n = tanhf((((r * H) R_h^T + Xt W_h^T) + Wb_h) + Rb_h)
//   H = fmaf(1 - z, n, z * H)
#ifndef SRC_LAYER_GRU_H_
#define SRC_LAYER_GRU_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/recurrent_common.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Gru : public VantrelLayer {
 public:
  int GetInputCount() const override { return input_num_args_; }
  int GetOutputCount() const override { return output_num_args_; }
  std::string GetType() const override { return "Gru"; }
  // "input_num_args" (int, default 3), "output_num_args" (int, default 2,
  // 1 or 2), "linear_before_reset" (int, default 0); refuses "direction"
  // other than "forward", other activations, "clip", "activation_alpha" and
  // "activation_beta".
  int Init(const AttributeMap& attributes) override;
  // Works from the sizes of the vectors given. -1 after a record with the
  // outputs untouched.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
  using VantrelLayer::Forward;
  using VantrelLayer::Init;

 private:
  InstanceScratch<recurrent::Buffers> buffers_;
  int32_t input_num_args_ = 3;
  int32_t output_num_args_ = 2;
  int32_t linear_before_reset_ = 0;
};

Layer* Gru_layer_creator();

// One sigmoid gate into `gate` (batch x hidden): gate = Xt W_gate^T, scratch
// = H R_gate^T (one GEMM each), then gate = 1 / (1 + expf(-(((scratch + gate)
// + wb[j]) + rb[j]))).
template <typename T>
void ComputeZRGate(T* gate, const T* xt, const T* w_gate, const T* h, const T* r_gate, const T* wb,
                   const T* rb, uint32_t batch, uint32_t input, uint32_t hidden, T* scratch);

// The recurrence over every step: b holds 6 x hidden biases, initial_h
// batch x hidden values (null: zeros); y receives every step, y_h (when not
// null) the last hidden state; the working buffers are held by `holder`
// (see recurrent::Scratch). 0, or -1 when they cannot be allocated (nothing
// written then).
template <typename T>
int GruHelper(const T* x, const T* w, const T* r, const T* b, const T* initial_h, T* y, T* y_h,
              const recurrent::Extents& e, int linear_before_reset, NDArray* holder);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_GRU_H_
