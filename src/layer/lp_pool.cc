/*
 * Reads LpPool's window attributes and runs p-norm pooling on a 4-D float32 or float64 tensor.
 * Init takes kernel_shape, strides and pads as required lists and p and is_nchw with defaults, and
 * fails unless pool::ListsHoldTwo accepts the lists. Forward checks the tensor counts, the rank,
 * the dtype and the output's batch and channel extents. Run then picks the NCHW or NHWC kernel
 * from layer/pool.h for the element type.
 */
#include "layer/lp_pool.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/pool.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int LpPool::Init(const AttributeMap& attributes) {
  if (ReadValue(attributes, &kernel_shape_, "kernel_shape", "LpPool") != 0 ||
      ReadValue(attributes, &strides_, "strides", "LpPool") != 0 ||
      ReadValue(attributes, &pads_, "pads", "LpPool") != 0 ||
      ReadValueWithDefault(attributes, &p_, "p", 2, "LpPool") != 0) {
    return -1;
  }
  int is_nchw = 1;
  // Any nonzero is_nchw selects NCHW.
  if (ReadValueWithDefault(attributes, &is_nchw, "is_nchw", 1, "LpPool") != 0) return -1;
  is_nchw_ = is_nchw != 0;
  return pool::ListsHoldTwo("LpPool", kernel_shape_, strides_, pads_) ? 0 : -1;
}

namespace {

template <typename T>
int Run(const NDArray& x, NDArray& y, bool nchw, const std::vector<int>& kernel,
        const std::vector<int>& strides, const std::vector<int>& pads, int p) {
  const T* in = x.Dptr<T>();
  T* out = y.Dptr<T>();
  // A tensor without data is refused before the kernel runs.
  if (in == nullptr || out == nullptr) return -1;
  if (nchw) {
    pool::lp_pool_nchw(in, out, x.Shape(), y.Shape(), kernel, strides, pads, p);
  } else {
    pool::lp_pool_nhwc(in, out, x.Shape(), y.Shape(), kernel, strides, pads, p);
  }
  return 0;
}

}  // namespace

int LpPool::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.size() != 1) {
    VANTO_OP_ERROR("LpPool") << "bottom_blobs size != 1";
    return -1;
  }
  if (outputs.size() != 1) {
    VANTO_OP_ERROR("LpPool") << "top_blobs size != 1";
    return -1;
  }
  const NDArray& x = *inputs[0];
  NDArray& y = *outputs[0];
  const TShape& xs = x.Shape();
  const TShape& ys = y.Shape();
  if (xs.ndim() != 4 || ys.ndim() != 4) {
    VANTO_OP_ERROR("Pooling") << "Input should be 4 dimensions";
    return -1;
  }
  if (x.dtype() != kFloat32 && x.dtype() != kFloat64) {
    VANTO_OP_ERROR("LpPool") << "Only Support float and double.";
    return -1;
  }
  // NCHW compares only the product N × C, taken in 64 bits, so an x with N 2, C 3 and a y with N
  // 3, C 2 both give 6 and pass; NHWC compares N and C separately. H and W are not compared here.
  const bool planes_match = is_nchw_ ? uint64_t{ys[0]} * ys[1] == uint64_t{xs[0]} * xs[1]
                                     : ys[0] == xs[0] && ys[3] == xs[3];
  if (y.dtype() != x.dtype() || !planes_match) {
    VANTO_OP_ERROR("LpPool") << "output shape or dtype does not match input";
    return -1;
  }
  // Other dtypes were refused above, so anything that is not float32 is float64.
  if (x.dtype() == kFloat32) {
    return Run<float>(x, y, is_nchw_, kernel_shape_, strides_, pads_, p_);
  }
  return Run<double>(x, y, is_nchw_, kernel_shape_, strides_, pads_, p_);
}

VANTO_REGISTER_LAYER(LpPool);

}  // namespace dnn
}  // namespace vanto
