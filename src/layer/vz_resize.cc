/*
 * Resizes the H and W axes of a float32 NCHW tensor using corner-aligned bilinear taps. Init fixes
 * the mode and requires align_corners. Forward checks the four inputs in a fixed order and derives
 * scales from the sizes input. It requires the output's H and W to equal the input's scaled by
 * those factors. It then builds the taps in per-instance scratch and runs every plane.
 */
#include "layer/vz_resize.h"

#include <cmath>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/resize_taps.h"
#include "util/common.h"
#include "vrt/arm_semantics.h"

namespace vanto {
namespace dnn {
namespace {

// length x scale in float32, rounded half away from zero, saturated.
int64_t ScaledLength(uint32_t length, float scale) {
  // For example, length 4 with scale 1.75 gives 7, and length 4 with scale 2 gives 8.
  return vrt::SaturatingCast<int32_t>(std::round(static_cast<float>(length) * scale));
}

}  // namespace

int VzResize::Init(const AttributeMap& attributes) {
  // A mode of the wrong type fails here. ReadValue's result is ignored, so a missing key leaves
  // the string empty and the check below refuses it.
  if (ReadValueWithDefault(attributes, &mode_, "mode", 1, "VzResize") != 0) return -1;
  ReadValue(attributes, &coordinate_transformation_mode_, "coordinate_transformation_mode",
            "VzResize");
  if (coordinate_transformation_mode_ != "align_corners") {
    VANTO_OP_ERROR("VzResize") << "only support align_corners coordinate_transformation_mode";
    return -1;
  }
  return 0;
}

int VzResize::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.size() != 4) {
    VANTO_OP_ERROR("VzResize") << "Input should contains original ndarray, roi, scales and sizes";
    return -1;
  }
  const NDArray& in = *inputs[0];
  NDArray& out = *outputs[0];
  int rc = 0;
  // Equal shapes are handled by CopyWhenSameShape, which returns its result in rc before roi,
  // scales or sizes are looked at.
  if (resize::CopyWhenSameShape(in, &out, &rc)) return rc;
  const TShape& ss = inputs[2]->Shape();
  // Only a scales input whose first dimension is 0 selects the sizes form. A zero-dimensional one
  // is refused too.
  if (ss.ndim() == 0 || ss[0] != 0) {
    VANTO_OP_ERROR("VzResize") << "Not support parse from scale!!!";
    return -1;
  }
  if (inputs[3]->Shape().ProdSize() < 4) {
    VANTO_OP_ERROR("VzResize") << "sizes should hold at least 4 values";
    return -1;
  }
  // The scales and taps for this call live in leased per-instance scratch rather than in vectors
  // built on each call.
  InstanceScratch<resize::Scratch>::Lease scratch(&scratch_);
  std::vector<float>& scale = scratch->scales;
  if (!resize::ScalesFromSizes(in, *inputs[3], &scale)) return -1;
  // The batch scale is forced to 1, so a sizes batch that differs from the input's is ignored. The
  // output batch is checked against the input's below instead.
  scale[0] = 1.0f;
  const TShape& xs = in.Shape();
  const TShape& ys = out.Shape();
  if (xs.ndim() != 4) {
    VANTO_OP_ERROR("VzResize") << "input shape error";
    return -1;
  }
  if (ys.ndim() != 4 || ys[0] != xs[0] || ys[1] != xs[1]) {
    VANTO_OP_ERROR("VzResize") << "output shape error";
    return -1;
  }
  const int64_t h_in = xs[2], w_in = xs[3];
  // For example, an input height of 4 with a size of 8 gives a scale of 2 and h_out 8, which must
  // equal the output tensor's height.
  const int64_t h_out = ScaledLength(xs[2], scale[2]);
  const int64_t w_out = ScaledLength(xs[3], scale[3]);
  if (int64_t{ys[2]} != h_out) {
    VANTO_OP_ERROR("VzResize") << "infer output height not equal to node output height";
    return -1;
  }
  if (int64_t{ys[3]} != w_out) {
    VANTO_OP_ERROR("VzResize") << "infer output width not equal to node output width";
    return -1;
  }
  // Mode is checked only after the shape checks, so a mode-2 operator with a wrong height reports
  // the height instead.
  if (mode_ != 1) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << "not supprt this mode " << mode_;
    return -1;
  }
  const int64_t planes = int64_t{ys[0]} * ys[1];
  const bool writes = planes > 0 && h_out > 0 && w_out > 0;
  // A non-empty output from an empty input would have no samples to read.
  if (writes && (h_in == 0 || w_in == 0)) {
    VANTO_OP_ERROR("VzResize") << "input shape error";
    return -1;
  }
  const float* x = in.Dptr<float>();
  float* y = out.Dptr<float>();
  if (x == nullptr || y == nullptr) return -1;
  if (!writes) return 0;
  const auto corner_aligned = [&](int64_t i, bool is_row) {
    const int64_t length_out = is_row ? h_out : w_out;
    const int64_t length_in = is_row ? h_in : w_in;
    // A single output row or column samples input index 0. Otherwise the first index maps to the
    // first and the last to the last: with 4 in and 8 out, i = 7 gives 3 * 7 / 7 = 3.
    if (length_out == 1) return 0.0f;
    return (static_cast<float>(length_in) - 1.0f) * static_cast<float>(i) /
           (static_cast<float>(length_out) - 1.0f);
  };
  if (!resize::BuildTaps(h_out, w_out, h_in, w_in, corner_aligned, &scratch->taps)) return -1;
  resize::BilinearPlanes(x, y, planes, h_in, w_in, h_out, w_out, scratch->taps.data());
  return 0;
}

VANTO_REGISTER_LAYER(VzResize);

}  // namespace dnn
}  // namespace vanto
