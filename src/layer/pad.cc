/*
 * Implements constant-mode padding of the last two axes of float32 tensors. Init reads the
 * attributes and refuses any mode but "constant". Forward checks the blob counts, then takes top
 * and left either from the attributes or from the pads input, and the value from the attribute or
 * the third input. It checks that the input and output shapes fit those pads, then writes each
 * output plane sequentially. The amount of fill below and to the right is whatever the output
 * extent leaves over.
 */
#include "layer/pad.h"

#include <algorithm>
#include <cstring>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int Pad::Init(const AttributeMap& attributes) {
  if (ReadValue(attributes, &num_inputs_, "num_inputs", "Pad") != 0) return -1;
  if (ReadValueWithDefault(attributes, &top_, "top", 0, "Pad") != 0) return -1;
  if (ReadValueWithDefault(attributes, &bottom_, "bottom", 0, "Pad") != 0) return -1;
  if (ReadValueWithDefault(attributes, &left_, "left", 0, "Pad") != 0) return -1;
  if (ReadValueWithDefault(attributes, &right_, "right", 0, "Pad") != 0) return -1;
  if (ReadValueWithDefault(attributes, &mode_, "mode", "constant", "Pad") != 0) return -1;
  if (mode_ != "constant") {
    VANTO_OP_ERROR("Pad") << "Only support constant mode!!!";
    return -1;
  }
  return ReadValueWithDefault(attributes, &value_, "value", 0.0f, "Pad");
}

int Pad::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  // The count is checked against 1 to 3, not against num_inputs_, so an instance created with
  // num_inputs 4 still refuses four inputs.
  if (inputs.empty() || inputs.size() > 3) {
    VANTO_OP_ERROR("Pad")
        << "bottom_blobs size should be 1 or 2 or 3, 1 is for op set 10, 2 and 3 is for op set 11";
    return -1;
  }
  if (outputs.size() != 1) {
    VANTO_OP_ERROR("Pad") << "top_blobs size != 1";
    return -1;
  }
  const NDArray& x = *inputs[0];
  NDArray* y = outputs[0];
  // The call's padding: the attributes, or the pads and constant inputs.
  int64_t top = top_, left = left_;
  float value = value_;
  if (inputs.size() >= 2) {
    const NDArray& pads = *inputs[1];
    if (pads.dtype() != kInt64) {
      LogUnsupportedDtype("Pad", "int64", pads.dtype());
      return -1;
    }
    // The entry count is checked before any entry is read and before the rank check. A 3-D input
    // with 6 pads passes here (6 = 2 * 3) and is refused just below. A 4-D input with 6 pads fails
    // here because 6 != 8.
    if (ElementCount(pads.Shape()) != uint64_t{2} * x.ndim()) {
      VANTO_OP_ERROR("Pad") << "only support 4 dimensions padding";
      return -1;
    }
    if (x.ndim() != 4) {
      VANTO_OP_ERROR("Pad") << "Input should be 4 dimensions";
      return -1;
    }
    const int64_t* p = pads.Dptr<int64_t>();
    if (p == nullptr) return -1;
    // Entries 0 to 3 are the N, C, H, W begins and 4 to 7 the ends. The N and C pads must be zero.
    // The H and W ends are never read: with pads {0,0,1,2,0,0,3,4}, a 2x2 input and a 6x8 output,
    // the fill below is 6-2-1=3 rows and to the right 8-2-2=4 columns.
    if (p[0] != 0 || p[1] != 0 || p[4] != 0 || p[5] != 0) {
      VANTO_OP_ERROR("Pad") << "only support dimension 2/3 padding";
      return -1;
    }
    // The pads input overrides the top and left attributes entirely.
    top = p[2];
    left = p[3];
    if (inputs.size() == 3) {
      const NDArray& constant = *inputs[2];
      if (constant.dtype() != kFloat32) {
        LogUnsupportedDtype("Pad", "float32", constant.dtype());
        return -1;
      }
      if (ElementCount(constant.Shape()) == 0) {
        VANTO_OP_ERROR("Pad") << "constant value input is empty";
        return -1;
      }
      const float* v = constant.Dptr<float>();
      if (v == nullptr) return -1;
      value = v[0];
    }
  }
  // The rank is checked again because the one-input path skipped the earlier check.
  if (x.ndim() != 4 || y->ndim() != 4) {
    VANTO_OP_ERROR("Pad") << "Input should be 4 dimensions";
    return -1;
  }
  if (x.dtype() != kFloat32) {
    LogUnsupportedDtype("Pad", "float32", x.dtype());
    return -1;
  }
  const TShape& xs = x.Shape();
  const TShape& ys = y->Shape();
  if (y->dtype() != kFloat32 || xs[0] != ys[0] || xs[1] != ys[1] ||
      ElementCount(ys) >= kTooManyElements) {
    VANTO_OP_ERROR("Pad") << "output shape or dtype does not match input";
    return -1;
  }
  const uint32_t h_in = xs[2], w_in = xs[3], h_out = ys[2], w_out = ys[3];
  // The fit test is done in int64, so negative pads and huge ones such as 2^62 are refused.
  // Passing it guarantees that the fill below and to the right is never negative.
  if (top < 0 || left < 0 || h_in > h_out || w_in > w_out || top > int64_t{h_out} - h_in ||
      left > int64_t{w_out} - w_in) {
    VANTO_OP_ERROR("Pad") << "pads do not fit the output shape";
    return -1;
  }
  const uint64_t planes = uint64_t{ys[0]} * ys[1];
  // An empty output succeeds without touching either buffer.
  if (planes == 0 || ElementCount(ys) == 0) return 0;
  const float* src = x.Dptr<float>();
  float* dst = y->Dptr<float>();
  if (dst == nullptr || (src == nullptr && h_in != 0 && w_in != 0)) return -1;

  // For example, with h_in 2, w_in 2, h_out 6, w_out 8, top 1 and left 2, the fill above is 8,
  // below is 24 and right is 4. Each plane then writes 8 + 2*(2+2+4) + 24 = 48 = 6*8 floats.
  const size_t in_plane = size_t{h_in} * w_in;
  const size_t above = static_cast<size_t>(top) * w_out;
  const size_t below = (size_t{h_out} - h_in - static_cast<size_t>(top)) * w_out;
  const size_t right = w_out - w_in - static_cast<size_t>(left);
  for (uint64_t p = 0; p < planes; ++p) {
    std::fill_n(dst, above, value);
    dst += above;
    // src is never advanced, so each input plane is located by its index; dst runs straight
    // through the output.
    const float* in = src + p * in_plane;
    for (uint32_t i = 0; i < h_in; ++i, in += w_in) {
      std::fill_n(dst, left, value);
      dst += left;
      if (w_in != 0) std::memcpy(dst, in, size_t{w_in} * sizeof(float));
      dst += w_in;
      std::fill_n(dst, right, value);
      dst += right;
    }
    std::fill_n(dst, below, value);
    dst += below;
  }
  return 0;
}

VANTO_REGISTER_LAYER(Pad);

}  // namespace dnn
}  // namespace vanto
