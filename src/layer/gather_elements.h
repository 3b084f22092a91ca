// GatherElements: output[p] = data at p's coordinates with the axis
// coordinate replaced by indices[p]; the output has the indices' shape.
// Data of any type but float16, int32 or int64 indices counting from the end
// when negative; every index is checked before any element is written.
#ifndef SRC_LAYER_GATHER_ELEMENTS_H_
#define SRC_LAYER_GATHER_ELEMENTS_H_

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/op_records.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class GatherElements : public VantrelLayer {
 public:
  // "axis" (int, default 0).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 2; }
  std::string GetType() const override { return "GatherElements"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  InstanceScratch<std::vector<uint32_t>> list_;  // the checked indices
  int axis_ = 0;
};

Layer* GatherElements_layer_creator();

namespace gather {

// True when `indices` has the data's rank and extents on every axis but
// `axis`; else the tagged "<label> operator indices shape does not match
// data shape" and false.
bool IndicesAlign(const char* label, const TShape& data, const TShape& indices, uint32_t axis);

}  // namespace gather

// The element-gather kernel. `axis` is canonical and the index shape has the
// data's rank and extents off the axis. All indices are validated first
// (a negative one has the axis extent added once; outside [0, extent) gives
// "GatherElements operator The index values are out of bounds!" and -1 with
// the output untouched); then every output element is gathered. The index
// buffer is only read; `list` holds the checked indices (grown when needed).
// 0 or -1.
template <typename T, typename Idx>
int GatherElementsHelper(const TShape& data_shape, const T* data, const TShape& index_shape,
                         const Idx* indices, const int& axis, T* output,
                         std::vector<uint32_t>* list) {
  const uint32_t a = static_cast<uint32_t>(axis);
  const uint64_t count = ElementCount(index_shape);
  const int64_t extent = data_shape[a];
  try {
    list->resize(count);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  uint32_t* checked = list->data();  // held apart from the vector in the loops
  for (uint64_t p = 0; p < count; ++p) {
    int64_t e = indices[p];
    if (e < 0) e += extent;
    if (e < 0 || e >= extent) {
      VANTO_OP_ERROR("GatherElements") << "The index values are out of bounds!";
      return -1;
    }
    checked[p] = static_cast<uint32_t>(e);
  }
  const uint64_t outer = ExtentProduct(index_shape, 0, a);
  const uint64_t across = index_shape[a];
  const uint64_t inner = ExtentProduct(index_shape, a + 1, index_shape.ndim());
  uint64_t p = 0;
  for (uint64_t o = 0; o < outer; ++o) {
    const T* block = data + o * extent * inner;
    for (uint64_t k = 0; k < across; ++k) {
      for (uint64_t l = 0; l < inner; ++l, ++p) output[p] = block[checked[p] * inner + l];
    }
  }
  return 0;
}

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_GATHER_ELEMENTS_H_
