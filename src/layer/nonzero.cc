#include "layer/nonzero.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"

namespace vanto {
namespace dnn {
namespace {

// Compares in the element's own type: -0.0 is zero, NaN is not.
template <typename T>
uint64_t CountNonZero(const T* data, uint64_t n) {
  uint64_t found = 0;
  for (uint64_t i = 0; i < n; ++i) found += data[i] != T(0);
  return found;
}

// Writes the coordinates of every non-zero element: the flat position is
// split over the extents, coordinate d going to row d of the (rank, columns)
// output. The shape has at most four extents.
template <typename T>
void ListNonZero(const T* data, const TShape& shape, int64_t* out, uint64_t columns) {
  const uint32_t rank = shape.ndim();
  const uint64_t n = ElementCount(shape);
  uint32_t idx[4] = {0, 0, 0, 0};  // Forward accepts ranks 1 and 4 only
  uint64_t k = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (data[i] != T(0)) {
      for (uint32_t d = 0; d < rank; ++d) out[d * columns + k] = idx[d];
      ++k;
    }
    for (uint32_t d = rank; d-- > 0;) {
      if (++idx[d] < shape[d]) break;
      idx[d] = 0;
    }
  }
}

template <typename T>
int Run(const NDArray& x, NDArray* y) {
  const uint64_t n = ElementCount(x.Shape());
  const uint64_t columns = y->Shape()[1];
  if (n == 0) return 0;
  const T* data = static_cast<const T*>(x.RawData());
  if (data == nullptr) return -1;
  if (CountNonZero(data, n) > columns) {
    VANTO_OP_ERROR("NonZero") << "output shape or dtype does not match input";
    return -1;
  }
  if (columns == 0) return 0;
  int64_t* out = y->Dptr<int64_t>();
  if (out == nullptr) return -1;
  ListNonZero(data, x.Shape(), out, columns);
  return 0;
}

}  // namespace

int NonZero::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!OneInOneOut("NonZero", inputs.size(), outputs.size())) return -1;
  const NDArray& x = *inputs[0];
  NDArray* y = outputs[0];
  const TypeFlag dtype = x.dtype();
  if (dtype != kInt8 && dtype != kInt32 && dtype != kFloat32) {
    VANTO_OP_ERROR("NonZero") << "data type only support int8, int32, float";
    return -1;
  }
  const uint32_t rank = x.ndim();
  if (rank != 1 && rank != 4) {
    VANTO_OP_ERROR("NonZero") << "only support input of rank 1 or 4";
    return -1;
  }
  if (y->dtype() != kInt64 || y->ndim() != 2 || y->Shape()[0] != rank ||
      ElementCount(y->Shape()) >= kTooManyElements || ElementCount(x.Shape()) >= kTooManyElements) {
    VANTO_OP_ERROR("NonZero") << "output shape or dtype does not match input";
    return -1;
  }
  if (dtype == kInt8) return Run<int8_t>(x, y);
  if (dtype == kInt32) return Run<int32_t>(x, y);
  return Run<float>(x, y);
}

VANTO_REGISTER_LAYER(NonZero);

}  // namespace dnn
}  // namespace vanto
