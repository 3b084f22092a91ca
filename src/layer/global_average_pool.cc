/*
 * Averages each H x W plane of a float32 NCHW tensor into one output value, and holds the checks
 * that GlobalMaxPool also calls. Prepare validates counts, types and shapes, then hands back raw
 * pointers, the plane count N x C and the plane size. Forward then walks the input plane by plane
 * with a pointer that advances by the plane size.
 */
#include "layer/global_average_pool.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"

namespace vanto {
namespace dnn {
namespace global_pool {

int Prepare(const char* label, const std::vector<NDArray*>& inputs,
            const std::vector<NDArray*>& outputs, const float** x, float** y, size_t* planes,
            uint32_t* plane_size) {
  if (!OneInOneOut(label, inputs.size(), outputs.size())) return -1;
  const NDArray& in = *inputs[0];
  NDArray& out = *outputs[0];
  if (!BothFloat32(label, in, out)) return -1;
  const TShape& xs = in.Shape();
  const TShape& ys = out.Shape();
  // The output may have any rank of at least 2 and more than N x C elements; only its first N x C
  // values are written, so {N, C} and {N, C, 1, 1} both pass.
  if (xs.ndim() != 4 || ys.ndim() < 2 || ys[0] != xs[0] || ys[1] != xs[1] ||
      ys.ProdSize() < ys[0] * ys[1]) {
    VANTO_OP_ERROR(label) << "output shape does not match input shape";
    return -1;
  }
  *planes = size_t{xs[0]} * xs[1];
  *plane_size = xs[2] * xs[3];
  *x = in.Dptr<float>();
  *y = out.Dptr<float>();
  // With no planes Forward writes nothing, so null element pointers are accepted here.
  if (*planes == 0) return 0;
  // An empty plane (H or W of 0) reads no input, so only then may x be null; y must exist whenever
  // any plane will be written.
  return *y != nullptr && (*x != nullptr || *plane_size == 0) ? 0 : -1;
}

}  // namespace global_pool

int GlobalAveragePool::Forward(const std::vector<NDArray*>& inputs,
                               std::vector<NDArray*>& outputs) {
  const float* x = nullptr;
  float* y = nullptr;
  size_t planes = 0;
  uint32_t size = 0;
  if (global_pool::Prepare("GlobalAveragePool", inputs, outputs, &x, &y, &planes, &size) != 0) {
    return -1;
  }
  // An empty plane sums to 0 and divides by 0, giving NaN; the plane 1, 2, 3, 4 sums to 10 and
  // gives 2.5.
  const float divisor = static_cast<float>(size);
  for (size_t j = 0; j < planes; ++j, x += size) {
    float s = 0.0f;
    for (uint32_t i = 0; i < size; ++i) s += x[i];
    y[j] = s / divisor;
  }
  return 0;
}

VANTO_REGISTER_LAYER(GlobalAveragePool);

}  // namespace dnn
}  // namespace vanto
