// GatherND: every row of the int64 index tensor is a tuple of leading
// coordinates into the data tensor (int8, int32 or float32); the slice it
// addresses is copied, tuple after tuple. Output extents: the indices'
// extents but the last, then the data's extents from the tuple length on.
#ifndef SRC_LAYER_GATHER_ND_H_
#define SRC_LAYER_GATHER_ND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "layer/gather.h"
#include "layer/instance_scratch.h"
#include "layer/op_records.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class GatherND : public VantrelLayer {
 public:
  int GetInputCount() const override { return 2; }
  std::string GetType() const override { return "GatherND"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  InstanceScratch<std::vector<uint64_t>> offsets_;  // of every gathered slice
};

Layer* GatherND_layer_creator();

namespace gather {

// The element offset in `data` of each of `tuples` tuples of n leading
// coordinates. Components are not wrapped: the first one outside
// [0, extent) gets the index record and the result is false.
template <typename I>
bool TupleOffsets(const TShape& data, const I* idx, uint32_t n, uint64_t tuples,
                  std::vector<uint64_t>* offsets) {
  const uint64_t inner = ExtentProduct(data, n, data.ndim());
  offsets->resize(tuples);
  for (uint64_t t = 0; t < tuples; ++t) {
    uint64_t at = 0;  // the tuple's row-major position among the leading n axes
    for (uint32_t j = 0; j < n; ++j) {
      const int64_t v = idx[t * n + j];
      if (v < 0 || v >= int64_t{data[j]}) {
        LogIndexOutOfRange(v, data[j]);
        return false;
      }
      at = at * data[j] + static_cast<uint64_t>(v);
    }
    (*offsets)[t] = at * inner;
  }
  return true;
}

}  // namespace gather
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_GATHER_ND_H_
