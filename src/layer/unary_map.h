// The frame of the elementwise operators: element i of output 0 is computed
// from element i of input 0 (and of any further inputs), over the flat order.
//
// Float32 maps supply only their per-element function:
//
//   int Relu::Forward(const std::vector<NDArray*>& in, std::vector<NDArray*>& out) {
//     return unary::ForwardFloatMap("Relu", in, out, [](float x) { return x < 0.0f ? 0.0f : x; });
//   }
//
// Every check runs before the first element is written: each tensor used is
// float32 ("op_name: <Type>. msg: dtype only support float32. Given dtype: "
// and the code) with storage, and the output holds exactly the elements
// written ("<label> operator output size is not equal input size").
#ifndef SRC_LAYER_UNARY_MAP_H_
#define SRC_LAYER_UNARY_MAP_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "layer/elementwise_runs.h"
#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/vantrel_layer.h"

// Declares an attribute-free operator class `Name` (one input, one output)
// and its creator.
#define VANTO_DNN_UNARY_LAYER(Name)                                                            \
  class Name : public VantrelLayer {                                                           \
   public:                                                                                     \
    std::string GetType() const override { return #Name; }                                     \
    int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override; \
  };                                                                                           \
  Layer* Name##_layer_creator()

namespace vanto {
namespace dnn {
namespace unary {

// The float32 elements of `t`; null after the dtype record of `type` (another
// element type) or the tensor's own record (no storage).
inline float* FloatData(const char* type, const NDArray& t) {
  if (t.dtype() != kFloat32) {
    LogUnsupportedDtype(type, "float32", t.dtype());
    return nullptr;
  }
  return t.Dptr<float>();
}

// True when `t` is float32 (else the dtype record of `type`).
inline bool IsFloat(const char* type, const NDArray& t) {
  if (t.dtype() == kFloat32) return true;
  LogUnsupportedDtype(type, "float32", t.dtype());
  return false;
}

// True when `out` holds exactly `count` elements (else the labelled record).
inline bool OutputHolds(const char* label, const NDArray& out, uint64_t count) {
  if (uint64_t{out.Shape().ProdSize()} == count) return true;
  VANTO_OP_ERROR(label) << "output size is not equal input size";
  return false;
}

// Input 0 and output 0 of a float32 map whose output holds `factor` times
// input 0's elements.
struct FloatMap {
  const float* x = nullptr;
  float* y = nullptr;
  uint32_t n = 0;  // input 0's element count
};

// The checks of the float32 frame under `type` (also the label); 0 or -1
// after the record.
inline int PrepareFloatMap(const char* type, const std::vector<NDArray*>& inputs,
                           const std::vector<NDArray*>& outputs, uint64_t factor, FloatMap* m) {
  if (inputs.empty() || outputs.empty() || inputs[0] == nullptr || outputs[0] == nullptr) {
    return -1;
  }
  const NDArray& x = *inputs[0];
  const NDArray& y = *outputs[0];
  if (!IsFloat(type, x) || !IsFloat(type, y)) return -1;
  m->n = x.Shape().ProdSize();
  if (!OutputHolds(type, y, factor * m->n)) return -1;
  m->x = x.Dptr<float>();
  m->y = y.Dptr<float>();
  return m->x != nullptr && m->y != nullptr ? 0 : -1;
}

// The float32 frame around `run`, called with the checked FloatMap.
template <typename Run>
int ForwardFloatRun(const char* type, const std::vector<NDArray*>& inputs,
                    const std::vector<NDArray*>& outputs, Run run) {
  FloatMap m;
  if (PrepareFloatMap(type, inputs, outputs, 1, &m) != 0) return -1;
  run(m);
  return 0;
}

// The float32 map y[i] = f(x[i]).
template <typename F>
int ForwardFloatMap(const char* type, const std::vector<NDArray*>& inputs,
                    std::vector<NDArray*>& outputs, F f) {
  return ForwardFloatRun(type, inputs, outputs,
                         [&f](const FloatMap& m) { runs::Map(m.x, m.y, m.n, f); });
}

// The float32 map y[i] = f(x[i]) with f on four lanes (runs::MapF32x4).
template <typename F>
int ForwardFloatMapF32x4(const char* type, const std::vector<NDArray*>& inputs,
                         std::vector<NDArray*>& outputs, F f) {
  return ForwardFloatRun(type, inputs, outputs,
                         [&f](const FloatMap& m) { runs::MapF32x4(m.x, m.y, m.n, f); });
}

// The checks of the maps over several element types, in order: output type
// equal to the input's ("<label> operator " + dtype_message), `accepted`
// (else the type record listing `types` under `label`), ranks and extents.
// 0 or -1 after the record.
inline int CheckTypedMap(const char* label, const char* dtype_message, const char* types,
                         bool accepted, const NDArray& x, const NDArray& y) {
  if (x.dtype() != y.dtype()) {
    VANTO_OP_ERROR(label) << dtype_message;
    return -1;
  }
  if (!accepted) {
    LogUnsupportedDtype(label, types, x.dtype());
    return -1;
  }
  if (x.ndim() != y.ndim()) {
    VANTO_OP_ERROR(label) << "input's ndim not equal output's ndim!";
    return -1;
  }
  if (!(x.Shape() == y.Shape())) {
    VANTO_OP_ERROR(label) << "input's shape not equal output's shape!";
    return -1;
  }
  return 0;
}

// y[i] = f(x[i]) over x's elements of type T; -1 when either has no storage.
template <typename T, typename F>
int MapTyped(const NDArray& x, const NDArray& y, F f) {
  const T* in = x.Dptr<T>();
  T* out = y.Dptr<T>();
  if (in == nullptr || out == nullptr) return -1;
  runs::Map(in, out, x.Shape().ProdSize(), f);
  return 0;
}

}  // namespace unary
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_UNARY_MAP_H_
