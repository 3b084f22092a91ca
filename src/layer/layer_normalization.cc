/*
 * Normalises X over the dimensions from axis on, each index of the leading dimensions forming one
 * group, then applies a scale and bias per element of the group. Forward checks counts and dtypes,
 * resolves the axis and splits the shape into outer groups of inner elements. Normalize reads the
 * parameters in place when they already have X's type and cover a group; otherwise it converts
 * them into leased scratch vectors of that type. The float32 groups use the sixteen-lane sums, and
 * the float64 groups accumulate in order.
 */
#include "layer/layer_normalization.h"

#include <cmath>
#include <new>
#include <type_traits>

#include "layer/batchnormalization.h"
#include "layer/batchnormalization_kernel.h"
#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace {

constexpr const char* kLabel = "LayerNormalization";

// Scale, bias and X are each checked against this pair.
bool FloatOrDouble(int dtype) { return dtype == kFloat32 || dtype == kFloat64; }

// The first `count` values of a float32 or float64 tensor as T.
template <typename T>
void ConvertInto(const NDArray& t, int64_t count, T* out) {
  // Any other dtype is read as float64, so callers must have passed one of the two types.
  if (t.dtype() == kFloat32) {
    const float* v = t.Dptr<float>();
    for (int64_t i = 0; i < count; ++i) out[i] = static_cast<T>(v[i]);
  } else {
    const double* v = t.Dptr<double>();
    for (int64_t i = 0; i < count; ++i) out[i] = static_cast<T>(v[i]);
  }
}

// The float32 group: sums in sixteen running lanes, the variance steps
// fused in float32.
void NormalizeGroups(const float* x, const float* scale, const float* bias, float* y, int64_t outer,
                     int64_t inner, float epsilon) {
  const float n = static_cast<float>(inner);
  for (int64_t g = 0; g < outer; ++g) {
    const float* xs = x + g * inner;
    const float mean = norm::LaneSum(xs, inner) / n;
    const float ss = norm::LaneSquaredDeviations(xs, inner, mean);
    // inv is 1 / sqrt(variance + epsilon); ScaleShiftVectorRow applies the mean, inv and the
    // per-element scale and bias.
    const float inv = 1.0f / std::sqrt(ss / n + epsilon);
    norm::ScaleShiftVectorRow(xs, scale, bias, y + g * inner, inner, mean, inv);
  }
}

// The float64 group: every step in order.
void NormalizeGroups(const double* x, const double* scale, const double* bias, double* y,
                     int64_t outer, int64_t inner, float epsilon) {
  const double n = static_cast<double>(inner);
  // Epsilon is widened to double before it is added, so the float64 path adds the exact value of
  // the float attribute.
  const double eps = epsilon;
  for (int64_t g = 0; g < outer; ++g) {
    const double* xs = x + g * inner;
    double* ys = y + g * inner;
    double sum = 0;
    for (int64_t k = 0; k < inner; ++k) sum += xs[k];
    const double mean = sum / n;
    double ss = 0;
    // Squared deviations accumulate with one rounding per step.
    for (int64_t k = 0; k < inner; ++k) ss = std::fma(xs[k] - mean, xs[k] - mean, ss);
    const double inv = 1.0 / std::sqrt(ss / n + eps);
    for (int64_t k = 0; k < inner; ++k) ys[k] = std::fma(scale[k], (xs[k] - mean) * inv, bias[k]);
  }
}

template <typename T>
int Normalize(const NDArray& xt, const NDArray& scale_t, const NDArray& bias_t, NDArray& yt,
              int64_t outer, int64_t inner, float epsilon, std::vector<T>* scale,
              std::vector<T>* bias) {
  const T* x = xt.Dptr<T>();
  T* y = yt.Dptr<T>();
  // The type of T, compared with the parameters' dtypes to decide whether they can be read in
  // place.
  const int dtype = std::is_same<T, float>::value ? kFloat32 : kFloat64;
  // Parameters of X's type that cover a group are read in place.
  if (scale_t.dtype() == dtype && bias_t.dtype() == dtype &&
      int64_t{bias_t.Shape().ProdSize()} >= inner) {
    if (x == nullptr || y == nullptr || scale_t.RawData() == nullptr ||
        bias_t.RawData() == nullptr) {
      return -1;
    }
    // With inner equal to 0 there are no elements to write.
    if (inner > 0)
      NormalizeGroups(x, scale_t.Dptr<T>(), bias_t.Dptr<T>(), y, outer, inner, epsilon);
    return 0;
  }
  // Sized by scale's element count, which Forward has checked is at least inner, and never below
  // 1.
  const int64_t count = std::max<int64_t>(scale_t.Shape().ProdSize(), 1);
  try {
    // assign keeps the leased vectors' capacity, so repeated calls on the same shapes do not
    // reallocate.
    scale->assign(static_cast<size_t>(count), T(0));
    bias->assign(static_cast<size_t>(count), T(0));
  } catch (const std::bad_alloc&) {
    norm::AllocFailed(kLabel);
    return -1;
  }
  // Null data gives -1 without a record.
  if (x == nullptr || y == nullptr || scale_t.RawData() == nullptr || bias_t.RawData() == nullptr) {
    return -1;
  }
  ConvertInto(scale_t, scale_t.Shape().ProdSize(), scale->data());
  // At most count bias values are converted; when bias holds fewer, the rest stay 0 from assign
  // (count 6 and bias of 4 leave entries 4 and 5 at 0).
  ConvertInto(bias_t, std::min<int64_t>(bias_t.Shape().ProdSize(), count), bias->data());
  if (inner > 0) NormalizeGroups(x, scale->data(), bias->data(), y, outer, inner, epsilon);
  return 0;
}

}  // namespace

int LayerNormalization::Init(const AttributeMap& attributes) {
  if (ReadValueWithDefault(attributes, &epsilon_, "epsilon", 1e-5f, kLabel) != 0) return -1;
  return ReadValue(attributes, &axis_, "axis", kLabel);
}

int LayerNormalization::Forward(const std::vector<NDArray*>& inputs,
                                std::vector<NDArray*>& outputs) {
  if (!norm::CountsAre(kLabel, inputs.size(), 3, outputs.size())) return -1;
  const NDArray& x = *inputs[0];
  const NDArray& scale = *inputs[1];
  const NDArray& bias = *inputs[2];
  NDArray& y = *outputs[0];
  if (!FloatOrDouble(scale.dtype())) {
    VANTO_OP_ERROR(kLabel) << "scale's dtype only support float or double!";
    return -1;
  }
  if (!FloatOrDouble(bias.dtype())) {
    VANTO_OP_ERROR(kLabel) << "B's dtype only support float or double!";
    return -1;
  }
  const TShape& shape = x.Shape();
  const int rank = static_cast<int>(shape.ndim());
  const int a = x.CanonicalAxis(axis_);
  // An axis outside the rank, as CanonicalAxis resolves it, gives -1 without a record.
  if (a < 0 || a >= rank) return -1;
  if (x.dtype() != y.dtype()) {
    VANTO_OP_ERROR(kLabel) << "X's dtype is not equal Y's dtype!";
    return -1;
  }
  if (!FloatOrDouble(x.dtype())) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
        << "op_name: LayerNormalization. msg: values dtype only support float and double, "
           "Given dtype: "
        << x.dtype();
    return -1;
  }
  int64_t outer = 1, inner = 1;
  // Example: shape {2, 3, 4} with axis 1 gives outer 2 and inner 12; with axis 0 there is one
  // group of 24.
  for (int i = 0; i < a; ++i) outer *= shape[i];
  for (int i = a; i < rank; ++i) inner *= shape[i];
  // Only scale is checked here; bias's length matters only on the in-place path, and a short bias
  // is zero-padded on the converted path.
  if (int64_t{scale.Shape().ProdSize()} < inner) {
    VANTO_OP_ERROR(kLabel) << "scale size is smaller than normalized size";
    return -1;
  }
  // Only the element counts are compared, so Y may have another shape with the same count; the
  // dtypes were compared above.
  if (y.Shape().ProdSize() != shape.ProdSize()) {
    VANTO_OP_ERROR(kLabel) << "output shape or dtype does not match input";
    return -1;
  }
  // The kept scratch when no other call holds it, otherwise one that lives for this call only.
  InstanceScratch<Scratch>::Lease s(&scratch_);
  // X's dtype picks the instantiation and its own pair of scratch vectors.
  return x.dtype() == kFloat32 ? Normalize<float>(x, scale, bias, y, outer, inner, epsilon_,
                                                  &s->scale_f32, &s->bias_f32)
                               : Normalize<double>(x, scale, bias, y, outer, inner, epsilon_,
                                                   &s->scale_f64, &s->bias_f64);
}

VANTO_REGISTER_LAYER(LayerNormalization);

}  // namespace dnn
}  // namespace vanto
