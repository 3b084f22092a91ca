/*
 * AveragePool reads the kernel, stride and pad lists and two integer flags at Init. Forward then
 * checks for one input and one output with matching shapes, and runs NCHW average pooling for the
 * element type that RunKernel selects. Errors are reported under the label "Pooling".
 */
#include "layer/averagepool.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/pool.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int AveragePool::Init(const AttributeMap& attributes) {
  // Read as an int and stored as a bool, so any non-zero value turns the option on.
  int count_include_pad = 0;
  // The || chain stops at the first failed read, and the fields after it keep their previous
  // values.
  if (ReadValue(attributes, &kernel_shape_, "kernel_shape", "AveragePool") != 0 ||
      ReadValue(attributes, &strides_, "strides", "AveragePool") != 0 ||
      ReadValue(attributes, &pads_, "pads", "AveragePool") != 0 ||
      ReadValueWithDefault(attributes, &count_include_pad, "count_include_pad", 0, "AveragePool") !=
          0 ||
      ReadValueWithDefault(attributes, &ceil_mode_, "ceil_mode", 0, "AveragePool") != 0) {
    return -1;
  }
  count_include_pad_ = count_include_pad != 0;
  // Init succeeds only if ListsHoldTwo accepts the kernel, stride and pad lists.
  return pool::ListsHoldTwo("Pooling", kernel_shape_, strides_, pads_) ? 0 : -1;
}

int AveragePool::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.size() != 1) {
    VANTO_OP_ERROR("Pooling") << "bottom_blobs size != 1";
    return -1;
  }
  if (outputs.size() != 1) {
    VANTO_OP_ERROR("Pooling") << "top_blobs size != 1";
    return -1;
  }
  const NDArray& x = *inputs[0];
  NDArray& y = *outputs[0];
  if (!pool::ShapesMatch(x, y, nullptr)) return -1;
  // The generic lambda receives a type tag, so one call serves each element type that RunKernel
  // accepts.
  return pool::RunKernel(x, y, [&](auto tag, const auto* in, auto* out) {
    using T = typename decltype(tag)::type;
    pool::avg_pool_nchw<T>(in, out, x.Shape(), y.Shape(), kernel_shape_, strides_, pads_,
                           count_include_pad_);
  });
}

VANTO_REGISTER_LAYER(AveragePool);

}  // namespace dnn
}  // namespace vanto
