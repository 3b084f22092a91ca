/*
 * Runs a float GRU over a sequence: Forward picks the inputs, leases per-instance scratch, checks
 * shapes and outputs, supplies zero biases when B is absent, and calls GruHelper. GruHelper keeps
 * the hidden state h in scratch and, at each step, computes the update gate z and reset gate r
 * with ComputeZRGate, then the candidate n in one of two orders chosen by linear_before_reset. It
 * then blends n into h and copies h into that step's slice of Y. W and R are read as consecutive
 * blocks of hidden rows for z, r and h; B holds the three W biases, then the three R biases.
 */
#include "layer/gru.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"
#include "util/math_functions.h"

namespace vanto {
namespace dnn {

namespace {

// kType is passed to the attribute reads; kLabel is used in logged messages.
constexpr char kType[] = "Gru";
constexpr char kLabel[] = "GRU";

// out = a b^T for a (m x k) and b (n x k): one GEMM, beta 0.
void ProductT(const float* a, const float* b, uint32_t m, uint32_t n, uint32_t k, float* out) {
  // a and b are row-major; beta 0 overwrites out, so earlier contents never leak in.
  math::vanto_cpu_gemm<float>(CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n),
                              static_cast<int>(k), 1.0f, a, b, 0.0f, out);
}

// h = fmaf(1 - z, n, z * h) over `count` elements.
VANTO_RECURRENT_FMA
void Blend(const float* z, const float* n, uint64_t count, float* h) {
  // The fused form rounds once; z = 0.25, n = 1 and h = 0 give 0.75.
  for (uint64_t i = 0; i < count; ++i) h[i] = std::fma(1.0f - z[i], n[i], z[i] * h[i]);
}

}  // namespace

template <>
void ComputeZRGate<float>(float* gate, const float* xt, const float* w_gate, const float* h,
                          const float* r_gate, const float* wb, const float* rb, uint32_t batch,
                          uint32_t input, uint32_t hidden, float* scratch) {
  // gate and scratch must be distinct, since scratch is written after gate and both are read
  // below.
  ProductT(xt, w_gate, batch, hidden, input, gate);
  ProductT(h, r_gate, batch, hidden, hidden, scratch);
  for (uint32_t b = 0; b < batch; ++b) {
    float* g = gate + uint64_t{b} * hidden;
    const float* t = scratch + uint64_t{b} * hidden;
    for (uint32_t j = 0; j < hidden; ++j) {
      // Additions run in a fixed order: the hidden product, the input product, the W bias, then
      // the R bias.
      g[j] = 1.0f / (1.0f + expf(-(((t[j] + g[j]) + wb[j]) + rb[j])));
    }
  }
}

template <>
int GruHelper<float>(const float* x, const float* w, const float* r, const float* b,
                     const float* initial_h, float* y, float* y_h, const recurrent::Extents& e,
                     int linear_before_reset, NDArray* holder) {
  const uint64_t hd = e.hidden;
  const uint64_t state = uint64_t{e.batch} * hd;
  // With no batch or hidden units, Y and Y_h are left untouched.
  if (state == 0) return 0;  // nothing to compute or copy
  // Six state-sized blocks follow in order: h, z, r, the input product, a product buffer and n.
  float* h = recurrent::Scratch(holder, 6 * state);
  if (h == nullptr) return -1;
  float* z = h + state;
  float* reset = z + state;
  float* gx = reset + state;
  float* t_buf = gx + state;
  float* n_buf = t_buf + state;
  // Without initial_h the state starts at zero; with seq of 0 this value is what reaches Y_h.
  recurrent::CopyOrZero(initial_h, state, h);
  // The h-gate biases are blocks 2 and 5 of B; W_h and R_h are the third blocks of W and R.
  const float* wb_h = b + 2 * hd;
  const float* rb_h = b + 5 * hd;
  const float* w_h = w + 2 * hd * e.input;
  const float* r_h = r + 2 * hd * hd;
  const uint64_t x_step = uint64_t{e.batch} * e.input;
  for (uint32_t t = 0; t < e.seq; ++t) {
    // t promotes to 64 bits before multiplying by x_step.
    const float* xt = x + t * x_step;
    // z uses the first blocks and r the second; both calls reuse t_buf as the hidden-product
    // buffer.
    ComputeZRGate<float>(z, xt, w, h, r, b, b + 3 * hd, e.batch, e.input, e.hidden, t_buf);
    ComputeZRGate<float>(reset, xt, w + hd * e.input, h, r + hd * hd, b + hd, b + 4 * hd, e.batch,
                         e.input, e.hidden, t_buf);
    ProductT(xt, w_h, e.batch, e.hidden, e.input, gx);
    if (linear_before_reset != 0) {
      // Here n = tanh(r x (h R_h^T + Rb_h) + x W_h^T + Wb_h).
      ProductT(h, r_h, e.batch, e.hidden, e.hidden, t_buf);
      for (uint64_t i = 0; i < state; ++i) t_buf[i] += rb_h[i % hd];
      for (uint64_t i = 0; i < state; ++i) t_buf[i] *= reset[i];
      for (uint64_t i = 0; i < state; ++i) n_buf[i] = tanhf((t_buf[i] + gx[i]) + wb_h[i % hd]);
    } else {
      // n_buf holds r x H until the product has read it.
      for (uint64_t i = 0; i < state; ++i) n_buf[i] = reset[i] * h[i];
      ProductT(n_buf, r_h, e.batch, e.hidden, e.hidden, t_buf);
      // Here n = tanh((r x h) R_h^T + x W_h^T + Wb_h + Rb_h).
      for (uint64_t i = 0; i < state; ++i) {
        n_buf[i] = tanhf(((t_buf[i] + gx[i]) + wb_h[i % hd]) + rb_h[i % hd]);
      }
    }
    // Both paths read h before this call overwrites it, so h is the previous state until here.
    Blend(z, n_buf, state, h);
    // Y's slice t holds h after step t, laid out batch x hidden.
    std::memcpy(y + t * state, h, state * sizeof(float));
  }
  // Y_h is optional and gets the final state.
  if (y_h != nullptr) std::memcpy(y_h, h, state * sizeof(float));
  return 0;
}

int Gru::Init(const AttributeMap& attributes) {
  // Reads stop at the first failure and its status is returned.
  int status = ReadValueWithDefault(attributes, &input_num_args_, "input_num_args", 3, kType);
  if (status == 0) {
    status = ReadValueWithDefault(attributes, &output_num_args_, "output_num_args", 2, kType);
  }
  if (status == 0) {
    status =
        ReadValueWithDefault(attributes, &linear_before_reset_, "linear_before_reset", 0, kType);
  }
  if (status != 0) return status;
  if (recurrent::CheckOutputCount(kLabel, output_num_args_, 2) != 0) return -1;
  // Only Sigmoid and Tanh are accepted, matching the fixed sigmoid and tanh of the step.
  return recurrent::CheckSupported(attributes, {"Sigmoid", "Tanh"});
}

int Gru::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  recurrent::Inputs in;
  if (!recurrent::SelectInputs(kLabel, kType, inputs, {3, 4, 6}, &in)) return -1;
  // The lease gives this call the instance's scratch set for the length of Forward.
  InstanceScratch<recurrent::Buffers>::Lease buffers(&buffers_);
  std::vector<NDArray*>& written = buffers->written;
  // At most the first two outputs are used.
  written.assign(outputs.begin(), outputs.begin() + std::min<size_t>(outputs.size(), 2));
  recurrent::Extents e;
  if (recurrent::CheckShapes(kLabel, kType, in, written, 3, 6, false, &e) != 0) return -1;
  if (!recurrent::CheckOutputs(kLabel, written, e)) return -1;

  // Without B the biases are zeros, added like any others.
  const float* b =
      in.b ? in.b->Dptr<float>() : recurrent::Zeros(&buffers->bias_zeros, 6 * uint64_t{e.hidden});
  // GruHelper returns nonzero only when Scratch gives no buffer; that and a null b are both logged
  // as an allocation failure.
  if (b == nullptr ||
      GruHelper<float>(in.x->Dptr<float>(), in.w->Dptr<float>(), in.r->Dptr<float>(), b,
                       recurrent::Data(in.initial_h), written[0]->Dptr<float>(),
                       written.size() > 1 ? written[1]->Dptr<float>() : nullptr, e,
                       linear_before_reset_, &buffers->work) != 0) {
    VANTO_OP_ERROR(kLabel) << "alloc memory failed!";
    return -1;
  }
  return 0;
}

VANTO_REGISTER_LAYER(Gru);

}  // namespace dnn
}  // namespace vanto
