/*
 * Reads MaxPool's pooling attributes and runs a max pool over one NCHW input tensor, optionally
 * also filling a second, int64 output with the positions of the maxima. Init must succeed before
 * Forward is called. Forward checks the tensor counts and shapes through the pool helpers, then
 * dispatches on element type through pool::RunKernel, which calls max_pool_nchw.
 */
#include "layer/maxpool.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/pool.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int MaxPool::Init(const AttributeMap& attributes) {
  // The reads short-circuit, so the first failing key ends Init with -1 and the fields after it
  // keep their previous values.
  if (ReadValue(attributes, &kernel_shape_, "kernel_shape", "MaxPool") != 0 ||
      ReadValue(attributes, &strides_, "strides", "MaxPool") != 0 ||
      ReadValue(attributes, &pads_, "pads", "MaxPool") != 0 ||
      ReadValueWithDefault(attributes, &ceil_mode_, "ceil_mode", 0, "MaxPool") != 0 ||
      ReadValueWithDefault(attributes, &indices_, "indices", 0, "MaxPool") != 0) {
    return -1;
  }
  return pool::ListsHoldTwo("Pooling", kernel_shape_, strides_, pads_) ? 0 : -1;
}

int MaxPool::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.size() != 1) {
    VANTO_OP_ERROR("Pooling") << "bottom_blobs size != 1";
    return -1;
  }
  if (outputs.empty()) {
    VANTO_OP_ERROR("Pooling") << "top_blobs size >= 1";
    return -1;
  }
  int64_t* index = nullptr;
  const NDArray* index_tensor = nullptr;
  // When indices_ is 0, index and index_tensor stay null, so the kernel writes only the maxima and
  // any outputs past the first are ignored.
  if (indices_ != 0) {
    if (outputs.size() < 2) {
      VANTO_OP_ERROR("Pooling") << "top_blobs size != 2";
      return -1;
    }
    index_tensor = outputs[1];
    index = index_tensor->Dptr<int64_t>();
    if (index == nullptr) return -1;
  }
  const NDArray& x = *inputs[0];
  NDArray& y = *outputs[0];
  // index_tensor goes in as well and is null when indices are off, so the same call serves both
  // modes.
  if (!pool::ShapesMatch(x, y, index_tensor)) return -1;
  // T is the element type that RunKernel picks from the tag; in and out are the data pointers of x
  // and y already cast to that type.
  return pool::RunKernel(x, y, [&](auto tag, const auto* in, auto* out) {
    using T = typename decltype(tag)::type;
    pool::max_pool_nchw<T>(in, out, x.Shape(), y.Shape(), kernel_shape_, strides_, pads_, index);
  });
}

VANTO_REGISTER_LAYER(MaxPool);

}  // namespace dnn
}  // namespace vanto
