#include "layer/lstm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/recurrent_common.h"
#include "util/common.h"
#include "util/math_functions.h"

namespace vanto {
namespace dnn {

namespace {

constexpr char kType[] = "Lstm";
constexpr char kLabel[] = "LSTM";

inline float Sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }

// The gate work of one step over the whole batch. gx holds Xt W0^T and gh
// H R0^T (batch x 4 hidden, blocks i, o, f, c); b holds Wb then Rb, p the
// peepholes i, o, f. Updates c and h (batch x hidden) in place. Each element
// depends only on its own (b, j), so one pass per element gives the bits of
// one pass per sub-step.
VANTO_RECURRENT_FMA
void Gates(const float* gx, const float* gh, const float* b, const float* p, uint32_t batch,
           uint32_t hidden, float* c, float* h) {
  const uint64_t hd = hidden;
  const float* wb = b;
  const float* rb = b + 4 * hd;
  for (uint32_t n = 0; n < batch; ++n) {
    const float* x_row = gx + n * 4 * hd;
    const float* h_row = gh + n * 4 * hd;
    float* c_row = c + n * hd;
    float* out = h + n * hd;
    for (uint64_t j = 0; j < hd; ++j) {
      float pre[4];
      for (uint64_t k = 0; k < 4; ++k) {
        const uint64_t at = k * hd + j;
        pre[k] = ((x_row[at] + h_row[at]) + wb[at]) + rb[at];
      }
      const float c_prev = c_row[j];
      const float i = Sigmoid(std::fma(p[j], c_prev, pre[0]));
      const float f = Sigmoid(std::fma(p[2 * hd + j], c_prev, pre[2]));
      const float g = tanhf(pre[3]);
      const float c_new = std::fma(c_prev, f, i * g);
      const float o = Sigmoid(std::fma(p[hd + j], c_new, pre[1]));
      c_row[j] = c_new;
      out[j] = o * tanhf(c_new);
    }
  }
}

}  // namespace

int Lstm::Init(const AttributeMap& attributes) {
  int status = ReadValueWithDefault(attributes, &input_num_args_, "input_num_args", 3, kType);
  if (status == 0) {
    status = ReadValueWithDefault(attributes, &output_num_args_, "output_num_args", 2, kType);
  }
  if (status != 0) return status;
  if (recurrent::CheckOutputCount(kLabel, output_num_args_, 3) != 0) return -1;
  return recurrent::CheckSupported(attributes, {"Sigmoid", "Tanh", "Tanh"});
}

int Lstm::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  recurrent::Inputs in;
  if (!recurrent::SelectInputs(kLabel, kType, inputs, {3, 4, 8}, &in)) return -1;
  // Y, then Y_h and Y_c when present.
  InstanceScratch<recurrent::Buffers>::Lease buffers(&buffers_);
  std::vector<NDArray*>& written = buffers->written;
  written.assign(outputs.begin(), outputs.begin() + std::min<size_t>(outputs.size(), 3));
  recurrent::Extents e;
  if (recurrent::CheckShapes(kLabel, kType, in, written, 4, 8, false, &e) != 0) return -1;
  if (!recurrent::CheckOutputs(kLabel, written, e)) return -1;
  const uint64_t state = uint64_t{e.batch} * e.hidden;
  if (state == 0) return 0;  // no gate work, nothing to write

  const uint64_t gate_values = 4 * state;
  const uint64_t hd = e.hidden;
  // Absent biases and peepholes are zeros, added like any others.
  float* scratch = recurrent::Scratch(&buffers->work, 2 * state + 2 * gate_values);
  const float* b = in.b ? in.b->Dptr<float>() : recurrent::Zeros(&buffers->bias_zeros, 8 * hd);
  const float* p = in.p ? in.p->Dptr<float>() : recurrent::Zeros(&buffers->peephole_zeros, 3 * hd);
  if (scratch == nullptr || b == nullptr || p == nullptr) {
    VANTO_OP_ERROR(kLabel) << "alloc memory failed!";
    return -1;
  }
  float* h = scratch;
  float* c = h + state;
  float* gx = c + state;
  float* gh = gx + gate_values;
  recurrent::CopyOrZero(recurrent::Data(in.initial_h), state, h);
  recurrent::CopyOrZero(recurrent::Data(in.initial_c), state, c);

  const float* x = in.x->Dptr<float>();
  const float* w = in.w->Dptr<float>();
  const float* r = in.r->Dptr<float>();
  float* y = written[0]->Dptr<float>();
  const int m = static_cast<int>(e.batch);
  const int n = static_cast<int>(4 * hd);
  const uint64_t x_step = uint64_t{e.batch} * e.input;
  for (uint32_t t = 0; t < e.seq; ++t) {
    math::vanto_cpu_gemm<float>(CblasNoTrans, CblasTrans, m, n, static_cast<int>(e.input), 1.0f,
                                x + t * x_step, w, 0.0f, gx);
    math::vanto_cpu_gemm<float>(CblasNoTrans, CblasTrans, m, n, static_cast<int>(hd), 1.0f, h, r,
                                0.0f, gh);
    Gates(gx, gh, b, p, e.batch, e.hidden, c, h);
    std::memcpy(y + t * state, h, state * sizeof(float));
  }
  if (written.size() > 1) std::memcpy(written[1]->Dptr<float>(), h, state * sizeof(float));
  if (written.size() > 2) std::memcpy(written[2]->Dptr<float>(), c, state * sizeof(float));
  return 0;
}

VANTO_REGISTER_LAYER(Lstm);

}  // namespace dnn
}  // namespace vanto
