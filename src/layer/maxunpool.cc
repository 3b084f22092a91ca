/*
 * Scatters a float32 input into a float32 output at int64 flat positions read from a second input,
 * such as MaxPool's index output. Init only reads and keeps attributes; Forward never uses them,
 * and the output's size comes from the given tensor. Forward checks the index count and every
 * index before it writes anything, then zeroes the output and stores each value.
 */
#include "layer/maxunpool.h"

#include <algorithm>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int MaxUnpool::Init(const AttributeMap& attributes) {
  if (ReadValue(attributes, &kernel_shape_, "kernel_shape", "MaxUnpool") != 0 ||
      ReadValue(attributes, &strides_, "strides", "MaxUnpool") != 0 ||
      ReadValueWithDefault(attributes, &pads_, "pads", std::vector<int>{}, "MaxUnpool") != 0) {
    return -1;
  }
  // An empty or missing "pads" gets two zeros per kernel entry, e.g. kernel_shape {2, 2} gives
  // four zeros.
  if (pads_.empty()) pads_.assign(2 * kernel_shape_.size(), 0);
  if (ReadValueWithDefault(attributes, &upsample_h_, "upsample_h", 0, "MaxUnpool") != 0) {
    return -1;
  }
  return ReadValueWithDefault(attributes, &upsample_w_, "upsample_w", 0, "MaxUnpool");
}

int MaxUnpool::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const float* x = inputs[0]->Dptr<float>();
  const int64_t* index = inputs[1]->Dptr<int64_t>();
  float* y = outputs[0]->Dptr<float>();
  if (x == nullptr || index == nullptr || y == nullptr) return -1;
  const int64_t n = inputs[0]->Shape().ProdSize();
  const int64_t m = outputs[0]->Shape().ProdSize();
  // Only the first n indices are read, so a longer index tensor is accepted and its extra entries
  // are ignored.
  if (int64_t{inputs[1]->Shape().ProdSize()} < n) {
    VANTO_OP_ERROR("MaxUnpool") << "indices size is smaller than input size";
    return -1;
  }
  // Every index is validated before the fill, so a failing call leaves Y exactly as it was.
  for (int64_t i = 0; i < n; ++i) {
    if (index[i] < 0 || index[i] >= m) {
      VANTO_OP_ERROR("MaxUnpool") << "indices out of range of output";
      return -1;
    }
  }
  std::fill(y, y + m, 0.0f);
  // Duplicate positions take the value of the later input, e.g. indices {3, 3} with values {1, 2}
  // leave 2 at position 3.
  for (int64_t i = 0; i < n; ++i) y[index[i]] = x[i];
  return 0;
}

VANTO_REGISTER_LAYER(MaxUnpool);

}  // namespace dnn
}  // namespace vanto
