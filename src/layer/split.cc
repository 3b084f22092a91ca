/*
 * Splits a float32 tensor along one axis into num_outputs pieces. Init reads the axis, the
 * optional part sizes and the required output count. Forward canonicalises the axis and lets
 * PrepareForCompute factor the shape into outer, span and inner sizes and choose the parts. It
 * then checks the dtypes and that each output holds exactly outer × part × inner elements, and
 * only after that does it copy. Part sizes and destination pointers live in a Scratch leased from
 * the instance, so calls on unchanged shapes reuse its storage.
 */
#include "layer/split.h"

#include <cstring>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int Split::Init(const AttributeMap& attributes) {
  if (ReadValueWithDefault(attributes, &axis_, "axis", 0, "Split") != 0) return -1;
  if (ReadValueWithDefault(attributes, &split_, "split", std::vector<int>(), "Split") != 0) {
    return -1;
  }
  if (ReadValue(attributes, &num_outputs_, "num_outputs", "Split") != 0) return -1;
  // Zero and negative counts are refused here, so after a successful Init the even-split division
  // in PrepareForCompute never divides by zero.
  if (num_outputs_ < 1) {
    VANTO_OP_ERROR("Split") << "num_outputs should be >= 1";
    return -1;
  }
  return 0;
}

int Split::PrepareForCompute(const TShape& shape, int& axis, int& outer, int& span, int& inner,
                             std::vector<int>& parts) const {
  uint32_t before = 1, from = 1, after = 1;
  // Example: shape {2,6,4} with axis 1 gives before 2, from 6·4 = 24 and after 4. The axis
  // dimension counts in from but not in after, so span = extent × inner.
  for (uint32_t i = 0; i < shape.ndim(); ++i) {
    if (i < static_cast<uint32_t>(axis)) before *= shape[i];
    if (i >= static_cast<uint32_t>(axis)) from *= shape[i];
    if (i > static_cast<uint32_t>(axis)) after *= shape[i];
  }
  outer = static_cast<int>(before);
  span = static_cast<int>(from);
  inner = static_cast<int>(after);
  // A given "split" list is taken as it is, with no length, sign or sum check; Forward validates
  // it against the outputs.
  if (!split_.empty()) {
    parts = split_;
    return 0;
  }
  const uint32_t extent = shape[axis];
  const uint32_t count = static_cast<uint32_t>(num_outputs_);
  // Without "split" the extent must divide by num_outputs: 6 into 3 gives {2,2,2}, while 7 into 2
  // logs this error on every call. An extent of 0 passes and yields zero-sized parts.
  if (extent % count != 0) {
    VANTO_OP_ERROR("Split") << "Input cannot be split evenly on selected axis.";
    return -1;
  }
  parts.assign(count, static_cast<int>(extent / count));
  return 0;
}

int Split::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& x = *inputs[0];
  const int rank = static_cast<int>(x.ndim());
  int axis = x.CanonicalAxis(axis_);
  if (axis < 0 || axis >= rank) return -1;
  int outer = 0, span = 0, inner = 0;
  InstanceScratch<Scratch>::Lease scratch(&scratch_);
  std::vector<int>& parts = scratch->parts;
  if (PrepareForCompute(x.Shape(), axis, outer, span, inner, parts) != 0) return -1;
  if (x.dtype() != kFloat32) {
    LogUnsupportedDtype("Split", "float32", x.dtype());
    return -1;
  }
  for (const NDArray* y : outputs) {
    if (y->dtype() != kFloat32) {
      LogUnsupportedDtype("Split", "float32", y->dtype());
      return -1;
    }
  }
  // Every part must fit the input and its output before anything moves.
  const uint64_t u_outer = static_cast<uint32_t>(outer), u_inner = static_cast<uint32_t>(inner);
  // Both the parts list and the outputs vector must reach num_outputs entries before they are
  // indexed. Each part must be non-negative and match its output's element count, which is
  // computed in 64 bits.
  bool fits = parts.size() >= static_cast<size_t>(num_outputs_) &&
              outputs.size() >= static_cast<size_t>(num_outputs_);
  uint64_t sum = 0;
  for (int i = 0; fits && i < num_outputs_; ++i) {
    fits = parts[i] >= 0 &&
           outputs[i]->Shape().ProdSize() == u_outer * static_cast<uint64_t>(parts[i]) * u_inner;
    sum += static_cast<uint64_t>(parts[i]);
  }
  if (!fits || sum > x.Shape()[axis]) {
    VANTO_OP_ERROR("Split") << "split size does not match input or outputs";
    return -1;
  }
  const float* src = x.Dptr<float>();
  // A null input pointer is accepted only when the input has no elements.
  if (src == nullptr && u_outer * static_cast<uint32_t>(span) != 0) return -1;
  std::vector<float*>& dst = scratch->destinations;
  dst.resize(num_outputs_);
  for (int i = 0; i < num_outputs_; ++i) {
    dst[i] = outputs[i]->Dptr<float>();
    if (dst[i] == nullptr && outputs[i]->Shape().ProdSize() != 0) return -1;
  }
  const uint64_t u_span = static_cast<uint32_t>(span);
  uint64_t offset = 0;
  // Each outer row of the input holds span floats, and part i takes n = part × inner floats at
  // offset within the row. Example: {2,6,4} into three parts gives n = 8 and offsets 0, 8 and 16,
  // and row r of part i is read from src + offset + r × 24.
  for (int i = 0; i < num_outputs_; ++i) {
    const uint64_t n = static_cast<uint64_t>(parts[i]) * u_inner;
    // When one part covers the whole axis, its rows are adjacent in both source and destination,
    // so one memcpy of outer × n floats replaces the row loop. Zero sizes skip memcpy entirely.
    if (n == u_span) {
      if (n != 0 && u_outer != 0) std::memcpy(dst[i], src + offset, u_outer * n * sizeof(float));
    } else if (n != 0) {
      for (uint64_t r = 0; r < u_outer; ++r) {
        std::memcpy(dst[i] + r * n, src + offset + r * u_span, n * sizeof(float));
      }
    }
    offset += n;
  }
  return 0;
}

VANTO_REGISTER_LAYER(Split);

}  // namespace dnn
}  // namespace vanto
