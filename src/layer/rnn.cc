/*
 * Runs a single-direction tanh recurrence in single precision. Init reads and checks the
 * attributes; Forward validates ranks and sizes, then loops over the time steps, and each Step
 * computes the next batch x hidden state wholly from the previous one. Two state buffers from a
 * per-instance scratch lease alternate as prev and next, so after the loop prev holds the final
 * state. Output 0 is zero-filled and receives that state in its first block, and output 1, when
 * given, receives it too. Every refusal logs one record and returns -1 before any output is
 * written.
 */
#include "layer/rnn.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/recurrent_common.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

namespace {

constexpr char kType[] = "RNN";

// One step: next[b][i] from prev (batch x hidden). b holds Wb then Rb, or is
// null for no bias.
VANTO_RECURRENT_FMA
void Step(const float* xt, const float* w, const float* r, const float* b,
          const recurrent::Extents& e, const float* prev, float* next) {
  const uint64_t hd = e.hidden;
  const uint64_t in = e.input;
  for (uint64_t n = 0; n < e.batch; ++n) {
    const float* x_row = xt + n * in;
    const float* h_row = prev + n * hd;
    // Hidden unit i uses row i of W (input wide) and row i of R (hidden wide); with hidden 4, b[i]
    // is the input bias and b[4 + i] the recurrence bias.
    for (uint64_t i = 0; i < hd; ++i) {
      const float* w_row = w + i * in;
      const float* r_row = r + i * hd;
      float a = 0.0f;
      // Each sum accumulates by fma from 0 in ascending j; a different order changes the rounding
      // that the tests compare bit for bit.
      for (uint64_t j = 0; j < in; ++j) a = std::fma(x_row[j], w_row[j], a);
      float s = 0.0f;
      for (uint64_t j = 0; j < hd; ++j) s = std::fma(h_row[j], r_row[j], s);
      // The recurrence sum is added to the input sum first, then the two biases in turn, and that
      // order fixes the rounding.
      next[n * hd + i] = b == nullptr ? tanhf(s + a) : tanhf(((s + a) + b[i]) + b[hd + i]);
    }
  }
}

}  // namespace

int RNN::Init(const AttributeMap& attributes) {
  // Stored for the record only: a wrongly typed one is logged by the reader.
  ReadValueWithDefault(attributes, &activation_alpha_, "activation_alpha", {}, kType);
  ReadValueWithDefault(attributes, &activation_beta_, "activation_beta", {}, kType);
  ReadValueWithDefault(attributes, &initial_h_, "initial_h", {}, kType);
  ReadValueWithDefault(attributes, &activations_, "activations", "Tanh", kType);
  ReadValueWithDefault(attributes, &direction_, "direction", "forward", kType);
  ReadValueWithDefault(attributes, &hidden_size_, "hidden_size", 1, kType);
  ReadValueWithDefault(attributes, &layout_, "layout", 0, kType);
  // input_num_args and output_num_args have no default; the second is read only if the first
  // succeeded, and the first failing status is returned.
  int status = ReadValue(attributes, &input_num_args_, "input_num_args", kType);
  if (status == 0) status = ReadValue(attributes, &output_num_args_, "output_num_args", kType);
  if (status != 0) return status;
  // An output count outside 1 to 2 is refused.
  if (recurrent::CheckOutputCount(kType, output_num_args_, 2) != 0) return -1;
  // Refuses unsupported settings, such as a direction other than forward or an activation other
  // than Tanh.
  return recurrent::CheckSupported(attributes, {"Tanh"});
}

int RNN::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  // The three required inputs are counted before any of them is dereferenced.
  if (inputs.size() < 3) {
    VANTO_OP_ERROR(kType) << "input num < 3";
    return -1;
  }
  if (outputs.empty()) {
    VANTO_OP_ERROR(kType) << "output size does not match";
    return -1;
  }
  const NDArray& x = *inputs[0];
  const NDArray& w = *inputs[1];
  const NDArray& r = *inputs[2];
  NDArray& y = *outputs[0];
  const char* refusal = nullptr;
  // Only the first failing check is reported.
  if (x.ndim() != 3) {
    refusal = "input data dim != 3";
  } else if (w.ndim() != 3) {
    refusal = "input weight dim != 3";
  } else if (r.ndim() != 3) {
    refusal = "input recurrence dim != 3";
  } else if (y.ndim() != 3) {
    refusal = "output dim != 3";
  } else if (x.Shape()[2] != w.Shape()[2]) {
    refusal = "data input size != w input_size";
  } else if (y.Shape()[2] != r.Shape()[2]) {
    refusal = "recurrence hidden_size != output hidden_size";
  }
  if (refusal != nullptr) {
    VANTO_OP_ERROR(kType) << refusal;
    return -1;
  }
  recurrent::Inputs in;
  in.x = &x;
  in.w = &w;
  in.r = &r;
  if (inputs.size() > 3) in.b = inputs[3];
  if (inputs.size() > 4) in.sequence_lens = inputs[4];
  if (inputs.size() > 5) in.initial_h = inputs[5];
  InstanceScratch<recurrent::Buffers>::Lease buffers(&buffers_);
  std::vector<NDArray*>& written = buffers->written;
  // At most two outputs take part; any beyond the second are ignored.
  written.assign(outputs.begin(), outputs.begin() + std::min<size_t>(outputs.size(), 2));
  recurrent::Extents e;
  // CheckShapes fills e, whose seq, batch, input and hidden fields drive the loops below.
  if (recurrent::CheckShapes(kType, kType, in, written, 1, 2, true, &e) != 0) return -1;
  // The product is taken in 64 bits, so a large batch times hidden does not wrap.
  const uint64_t state = uint64_t{e.batch} * e.hidden;
  const uint64_t y_count = ElementCount(y.Shape());
  // Output 0 must hold at least the batch x hidden state.
  if (!HoldsElements(y.Shape(), state, true)) {
    VANTO_OP_ERROR(kType) << "output size does not match";
    return -1;
  }
  if (written.size() > 1 && !recurrent::CheckOutputSize(kType, *written[1], state)) return -1;

  // One allocation of 2 * state floats: the first half is prev and the second half is next.
  float* prev = recurrent::Scratch(&buffers->work, 2 * state);
  if (prev == nullptr) {
    VANTO_OP_ERROR(kType) << "alloc memory failed!";
    return -1;
  }
  float* next = prev + state;
  // The first state comes from initial_h when it is given, and is all zeros otherwise.
  recurrent::CopyOrZero(recurrent::Data(in.initial_h), state, prev);
  const float* xd = x.Dptr<float>();
  const float* wd = w.Dptr<float>();
  const float* rd = r.Dptr<float>();
  const float* bd = recurrent::Data(in.b);
  // With batch or hidden 0 there is no state to update, so no step runs.
  for (uint32_t t = 0; t < e.seq && state != 0; ++t) {
    // X is time-major, so step t starts t * batch * input floats in.
    Step(xd + uint64_t{t} * e.batch * e.input, wd, rd, bd, e, prev, next);
    // Swapping the pointers instead of copying leaves the newest state in prev.
    std::swap(prev, next);
  }
  float* yd = y.Dptr<float>();
  // Zero all of output 0 first, then write the final state over its first batch x hidden elements.
  recurrent::CopyOrZero(nullptr, y_count, yd);
  recurrent::CopyOrZero(prev, state, yd);
  if (written.size() > 1) recurrent::CopyOrZero(prev, state, written[1]->Dptr<float>());
  return 0;
}

VANTO_REGISTER_LAYER(RNN);

}  // namespace dnn
}  // namespace vanto
