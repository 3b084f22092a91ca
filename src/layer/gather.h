// Gather: picks slices along one axis of an int8, int32 or float32 tensor,
// one per entry of an int32 or int64 index tensor (negative entries count
// from the end). Output extents: data before the axis, every index extent,
// data after the axis.
#ifndef SRC_LAYER_GATHER_H_
#define SRC_LAYER_GATHER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Gather : public VantrelLayer {
 public:
  // "axis" (int, default 0).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 2; }
  std::string GetType() const override { return "Gather"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  InstanceScratch<std::vector<uint32_t>> rows_;  // the checked index of each gathered row
  int axis_ = 0;
};

Layer* Gather_layer_creator();

namespace gather {

// The untagged LS_ERROR "index <value> out of range for <extent>" (with a
// line break) of the index-selecting operators.
void LogIndexOutOfRange(int64_t value, uint64_t extent);

// True for int8, int32 and float32; else the tagged "<label> operator data
// type only support int8, int32, float" and false.
bool DataTypeSupported(const char* label, TypeFlag dtype);

// The canonical axis of `data` for `axis` in *out; false after
// CanonicalAxis's record when axis lies outside [-rank, rank).
bool CanonicalAxisIn(const NDArray& data, int axis, uint32_t* out);

}  // namespace gather
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_GATHER_H_
