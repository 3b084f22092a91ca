/*
 * Clamps each float32 element to [lo, hi]. Init reads num_args, which must be at least 1, and the
 * min and max attributes, which default to -FLT_MAX and FLT_MAX. Forward needs exactly num_args
 * inputs; with two or three, it takes lo and hi from the first element of the second and third
 * inputs instead of the attributes.
 */
#include "layer/clip.h"

#include <cfloat>

#include "layer/unary_map.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace {

// The first element of a bound input: float32 with at least one element.
bool ReadBound(const NDArray& t, float* bound) {
  // A bound must be float32 and non-empty; only its first element is used.
  if (!unary::IsFloat("Clip", t)) return false;
  if (t.Shape().ProdSize() == 0) {
    VANTO_OP_ERROR("Clip") << "min or max input is empty";
    return false;
  }
  const float* p = t.Dptr<float>();
  if (p == nullptr) return false;
  *bound = p[0];
  return true;
}

}  // namespace

int Clip::Init(const AttributeMap& attributes) {
  if (ReadValue(attributes, &num_args_, "num_args", "Clip") != 0) return -1;
  if (ReadValueWithDefault(attributes, &max_, "max", FLT_MAX, "Clip") != 0) return -1;
  if (ReadValueWithDefault(attributes, &min_, "min", -FLT_MAX, "Clip") != 0) return -1;
  if (num_args_ < 1) {
    VANTO_OP_ERROR("Clip") << "num_args_ should be >= 1";
    return -1;
  }
  return 0;
}

int Clip::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.size() != static_cast<size_t>(num_args_)) {
    VANTO_OP_ERROR("Clip") << "bottom_blobs size != num_args_";
    return -1;
  }
  unary::FloatMap m;
  if (unary::PrepareFloatMap("Clip", inputs, outputs, 1, &m) != 0) return -1;
  // With one input, or with more than three, the attribute bounds apply.
  float lo = min_;
  float hi = max_;
  if (inputs.size() == 2 || inputs.size() == 3) {
    if (!ReadBound(*inputs[1], &lo)) return -1;
    if (inputs.size() == 3 && !ReadBound(*inputs[2], &hi)) return -1;
  }
  // NaN passes through unchanged because both comparisons are false. lo is tested first, so with
  // lo 5 and hi 1, an input of 3 gives 5 and an input of 7 gives 1.
  runs::Map(m.x, m.y, m.n, [lo, hi](float v) { return v < lo ? lo : (v > hi ? hi : v); });
  return 0;
}

VANTO_REGISTER_LAYER(Clip);

}  // namespace dnn
}  // namespace vanto
