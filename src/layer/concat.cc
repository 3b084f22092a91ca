/*
 * Concat reads an input count and an axis at Init. Forward checks the counts, the axis, each
 * input's rank and element type, and that the lengths along the axis fit the output. It then views
 * every tensor as [outer, length, inner] and hands the views to concat::Concatenate, which copies
 * raw byte blocks, so any element type works.
 */
#include "layer/concat.h"

#include <cstring>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace concat {

// Works in bytes: out_row is one output row, block is one input row, and offset is where the
// current input starts inside each output row. The row count is taken from the output alone.
int Concatenate(std::vector<NDArray>& inputs, NDArray& output) {
  if (output.ndim() != 3) {
    VANTO_OP_ERROR("Concat") << "only support 3 dims for output";
    return -1;
  }
  if (inputs.empty()) return 0;
  const uint32_t rows = output.Shape()[0];
  const uint64_t out_row =
      uint64_t{output.Shape()[1]} * output.Shape()[2] * TypeSizeOf(output.dtype());
  auto* dst = static_cast<uint8_t*>(output.RawData());
  uint64_t offset = 0;
  for (NDArray& in : inputs) {
    if (in.ndim() != 3) {
      VANTO_OP_ERROR("Concat") << "only support 3 dims for input";
      return -1;
    }
    const uint64_t block = uint64_t{in.Shape()[1]} * in.Shape()[2] * TypeSizeOf(in.dtype());
    const auto* src = static_cast<const uint8_t*>(in.RawData());
    if (block != 0 && rows != 0) {
      if (src == nullptr || dst == nullptr) return -1;
      for (uint32_t i = 0; i < rows; ++i) {
        // For example, float [1,2,3] and [1,4,3] into [1,6,3] give out_row 72: the first block is
        // 24 bytes at offset 0, the second 48 bytes at offset 24.
        std::memcpy(dst + i * out_row + offset, src + i * block, block);
      }
    }
    offset += block;
  }
  return 0;
}

}  // namespace concat

int Concat::Init(const AttributeMap& attributes) {
  if (ReadValue(attributes, &num_args_, "num_args", "Concat") != 0) return -1;
  if (ReadValue(attributes, &dimension_, "dimension", "Concat") != 0) return -1;
  if (num_args_ < 1) {
    VANTO_OP_ERROR("Concat") << "num_args_ should be >= 1";
    return -1;
  }
  return 0;
}

int Concat::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.empty()) {
    VANTO_OP_ERROR("Concat") << "bottom_blobs size != num_args_";
    return -1;
  }
  const NDArray& first = *inputs[0];
  // This runs before the count checks, so CanonicalAxis logs a bad dimension even when the counts
  // are also wrong.
  const int axis = first.CanonicalAxis(dimension_);
  if (inputs.size() != static_cast<size_t>(num_args_)) {
    VANTO_OP_ERROR("Concat") << "bottom_blobs size != num_args_";
    return -1;
  }
  if (outputs.size() != 1) {
    VANTO_OP_ERROR("Concat") << "top_blobs size != 1";
    return -1;
  }
  const uint32_t rank = first.ndim();
  if (axis < 0 || static_cast<uint32_t>(axis) >= rank) {
    VANTO_OP_ERROR("Concat") << "dimension != in_dim";
    return -1;
  }
  NDArray& out = *outputs[0];
  // Nothing is copied unless every block fits the output.
  bool fits = out.ndim() == rank;
  uint64_t axis_sum = 0;
  for (const NDArray* in : inputs) {
    fits = fits && in->ndim() == rank && in->dtype() == out.dtype();
    if (fits) axis_sum += in->Shape()[axis];
  }
  // Only rank, dtype and the axis sum are compared here. A mismatch in another dimension shows
  // only when Reshape cannot build the view, after earlier inputs were copied.
  if (!fits || axis_sum > out.Shape()[axis]) {
    VANTO_OP_ERROR("Concat") << "input shape or dtype does not match output";
    return -1;
  }
  const TShape& shape = out.Shape();
  // For out [2,4] and axis 1, outer is 2 and inner is 1, so int8 inputs [2,2] become [2,2,1] views
  // with 2-byte blocks in 4-byte rows.
  uint32_t outer = 1, inner = 1;
  for (int i = 0; i < axis; ++i) outer *= shape[i];
  for (uint32_t i = static_cast<uint32_t>(axis) + 1; i < rank; ++i) inner *= shape[i];
  // The views' array is kept from call to call; the views themselves are
  // dropped after the copy.
  InstanceScratch<std::vector<NDArray>>::Lease views(&views_);
  views->reserve(inputs.size());
  for (const NDArray* in : inputs) views->push_back(in->Reshape({outer, in->Shape()[axis], inner}));
  NDArray out_view = out.Reshape({outer, shape[axis], inner});
  const int status = concat::Concatenate(*views, out_view);
  views->clear();
  return status;
}

VANTO_REGISTER_LAYER(Concat);

}  // namespace dnn
}  // namespace vanto
