/*
 * Computes the p-norm of each H x W plane of a 4-D float32 or float64 tensor through the pool Lp
 * helpers. Init reads p once; Forward checks counts, type, rank and output size, then dispatches
 * by type to one loop shared by both element types, which folds a plane with pool::LpAdd and
 * finishes it with pool::LpRoot.
 */
#include "layer/global_lp_pool.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/pool.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace {

template <typename T>
int Planes(const NDArray& x, NDArray& y, int p) {
  const T* in = x.Dptr<T>();
  T* out = y.Dptr<T>();
  // Null data returns -1 with no message logged.
  if (in == nullptr || out == nullptr) return -1;
  const TShape& xs = x.Shape();
  const int64_t planes = int64_t{xs[0]} * xs[1];
  const int64_t size = int64_t{xs[2]} * xs[3];
  // Planes are contiguous in NCHW order, so in advances by H x W after each one and out[j] is
  // plane j = n x C + c.
  for (int64_t j = 0; j < planes; ++j, in += size) {
    T cell = T(0);
    for (int64_t i = 0; i < size; ++i) cell = pool::LpAdd(cell, in[i], p);
    out[j] = pool::LpRoot(cell, p);
  }
  return 0;
}

}  // namespace

int GlobalLpPool::Init(const AttributeMap& attributes) {
  // Without a "p" attribute p_ becomes 2.
  return ReadValueWithDefault(attributes, &p_, "p", 2, "GlobalLpPool");
}

int GlobalLpPool::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!OneInOneOut("GlobalLpPool", inputs.size(), outputs.size())) return -1;
  const NDArray& x = *inputs[0];
  NDArray& y = *outputs[0];
  if (x.dtype() != kFloat32 && x.dtype() != kFloat64) {
    VANTO_OP_ERROR("GlobalLpPool") << "Only Support float and double.";
    return -1;
  }
  const TShape& xs = x.Shape();
  if (xs.ndim() != 4) {
    VANTO_OP_ERROR("GlobalLpPool") << "Input should be 4 dimensions";
    return -1;
  }
  // The output's shape is free as long as it holds exactly N x C elements, e.g. {N, C, 1, 1} or {N
  // x C}; the product is taken in 64 bits.
  if (y.dtype() != x.dtype() || uint64_t{y.Shape().ProdSize()} != uint64_t{xs[0]} * xs[1]) {
    VANTO_OP_ERROR("GlobalLpPool") << "output shape or dtype does not match input";
    return -1;
  }
  return x.dtype() == kFloat32 ? Planes<float>(x, y, p_) : Planes<double>(x, y, p_);
}

VANTO_REGISTER_LAYER(GlobalLpPool);

}  // namespace dnn
}  // namespace vanto
