/*
 * Divides each element by the L1 or L2 norm of its group. Init reads "axis" and p and initialises
 * the reduction member that matches p. Forward checks dtypes and sizes, then runs that reduction
 * into a norms tensor kept in per-call leased scratch and reused while its dtype and size still
 * fit. Divide then walks the multi-index to pair each element with its norm.
 */
#include "layer/lp_normalization.h"

#include "layer/batchnormalization.h"
#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/reducel1.h"
#include "layer/reducel2.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace {

constexpr const char* kLabel = "LpNormalization";

// y = x / norm, where the norms lie in row-major order of the dimensions
// that are not `reduced`.
template <typename T>
int Divide(const NDArray& xt, const NDArray& nt, NDArray& yt, const std::vector<uint8_t>& reduced,
           std::vector<int64_t>& stride, std::vector<int64_t>& at) {
  const T* x = xt.Dptr<T>();
  const T* norms = nt.Dptr<T>();
  T* y = yt.Dptr<T>();
  if (x == nullptr || norms == nullptr || y == nullptr) return -1;
  const TShape& shape = xt.Shape();
  const size_t rank = shape.ndim();
  const int64_t count = shape.ProdSize();
  // An empty tensor returns here, before any norm is read.
  if (count == 0) return 0;
  // Norm stride of every dimension: 0 for a reduced one.
  stride.assign(rank, 0);
  int64_t kept = 1;
  // Example: for shape {2, 3, 4} with only dimension 1 reduced, dimension 2 gets stride 1 and kept
  // becomes 4. Dimension 1 gets stride 0, and dimension 0 gets stride 4. Element (i, j, k)
  // therefore uses norm i * 4 + k.
  for (size_t d = rank; d-- > 0;) {
    if (!reduced[d]) {
      stride[d] = kept;
      kept *= shape[d];
    }
  }
  at.assign(rank, 0);
  int64_t norm_index = 0;
  for (int64_t i = 0; i < count; ++i) {
    y[i] = x[i] / norms[norm_index];
    // Next multi-index, last dimension fastest.
    for (size_t d = rank; d-- > 0;) {
      norm_index += stride[d];
      if (++at[d] < shape[d]) break;
      // On wrap, at[d] equals shape[d], so subtracting stride * at[d] undoes that dimension's
      // whole contribution before the carry moves on.
      norm_index -= stride[d] * at[d];
      at[d] = 0;
    }
  }
  return 0;
}

}  // namespace

int LpNormalization::Init(const AttributeMap& attributes) {
  if (ReadValueWithDefault(attributes, &axis_, "axis", std::vector<int>{}, kLabel) != 0) return -1;
  if (ReadValueWithDefault(attributes, &p_, "p", 2, kLabel) != 0) return -1;
  // Any p other than 1 or 2 fails at Init.
  if (p_ != 1 && p_ != 2) {
    VANTO_OP_ERROR(kLabel) << "only 1 or 2 are supported!";
    return -1;
  }
  AttributeMap map;
  // The reduction receives the axes under the key "axes". This member keeps them to rebuild the
  // groups in Forward.
  map["axes"] = axis_;
  (p_ == 1 ? static_cast<VantrelLayer&>(l1_) : l2_).Init(map);
  return 0;
}

int LpNormalization::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& x = *inputs[0];
  NDArray& y = *outputs[0];
  if (x.dtype() != y.dtype()) {
    VANTO_OP_ERROR(kLabel) << "input's dtype not equal output's dtype!";
    return -1;
  }
  if (x.dtype() != kFloat32 && x.dtype() != kFloat64) {
    LogUnsupportedDtype(kLabel, "float32 and double", x.dtype());
    return -1;
  }
  if (x.Shape().ProdSize() != y.Shape().ProdSize()) {
    VANTO_OP_ERROR(kLabel) << "output size is not equal input size";
    return -1;
  }
  // Zero elements return before the reduction runs or any scratch is touched.
  if (x.Shape().ProdSize() == 0) return 0;  // no element to divide
  InstanceScratch<Scratch>::Lease scratch(&scratch_);
  NDArray& norms = scratch->norms;
  const unsigned int count = x.Shape().ProdSize();
  // The norms tensor is rebuilt only when the dtype or count changes or it holds no data.
  // Otherwise the lease reuses it from the last call.
  if (norms.dtype() != x.dtype() || norms.Shape().ProdSize() != count ||
      norms.RawData() == nullptr) {
    norms = NDArray(TShape{count}, x.dtype());
    if (norms.RawData() == nullptr) {
      norm::AllocFailed(kLabel);
      return -1;
    }
  }
  VantrelLayer& reduction = p_ == 1 ? static_cast<VantrelLayer&>(l1_) : l2_;
  std::vector<NDArray*>& norms_out = scratch->norms_out;
  norms_out.assign(1, &norms);
  // The reduction gets the same inputs as this layer, and any failure it reports ends Forward with
  // -1.
  if (reduction.Forward(inputs, norms_out) != 0) return -1;

  // The groups the reduction formed: the whole tensor for none or all
  // listed axes, else the listed ones (already checked by the reduction).
  const size_t rank = x.ndim();
  // No listed axes, or as many as the rank, means one group over the whole tensor.
  const bool whole = axis_.empty() || axis_.size() == rank;
  std::vector<uint8_t>& reduced = scratch->reduced;
  reduced.assign(rank, whole);
  if (!whole) {
    // Marks each listed axis through CanonicalAxis, so negative axes mark the same dimension as
    // their positive form.
    for (int a : axis_) reduced[static_cast<size_t>(x.CanonicalAxis(a))] = true;
  }
  // The dtype is already limited to float32 or float64, so the other branch is always double.
  return x.dtype() == kFloat32 ? Divide<float>(x, norms, y, reduced, scratch->stride, scratch->at)
                               : Divide<double>(x, norms, y, reduced, scratch->stride, scratch->at);
}

VANTO_REGISTER_LAYER(LpNormalization);

}  // namespace dnn
}  // namespace vanto
