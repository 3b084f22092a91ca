/*
 * Copies each extent of the first input into the int64 output. A zero-dimensional input succeeds
 * without writing anything.
 */
#include "layer/shape.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"

namespace vanto {
namespace dnn {

int Shape::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const TShape& dims = inputs[0]->Shape();
  NDArray* y = outputs[0];
  if (y->dtype() != kInt64) {
    VANTO_OP_ERROR("Shape") << "output dtype should be int64";
    return -1;
  }
  // Only the first ndim elements are written, and any further output elements keep their contents.
  if (y->Shape().ProdSize() < dims.ndim()) {
    VANTO_OP_ERROR("Shape") << "output size is smaller than input dims";
    return -1;
  }
  if (dims.ndim() == 0) return 0;
  int64_t* out = y->Dptr<int64_t>();
  if (out == nullptr) return -1;
  for (uint32_t i = 0; i < dims.ndim(); ++i) out[i] = static_cast<int64_t>(dims[i]);
  return 0;
}

VANTO_REGISTER_LAYER(Shape);

}  // namespace dnn
}  // namespace vanto
