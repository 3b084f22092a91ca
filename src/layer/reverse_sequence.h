// ReverseSequence: for every batch entry b, reverses the first
// sequence_lens[b] steps along the time axis and copies everything else.
// Any two distinct axes of a tensor of rank 2 or more; eleven element types
// (moved as raw bytes).
#ifndef SRC_LAYER_REVERSE_SEQUENCE_H_
#define SRC_LAYER_REVERSE_SEQUENCE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class ReverseSequence : public VantrelLayer {
 public:
  ~ReverseSequence() override;
  // "batch_axis" (int, default 1), then "time_axis" (int, default 0).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 2; }
  std::string GetType() const override { return "ReverseSequence"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int batch_axis_ = 0;
  int time_axis_ = 0;
};

Layer* ReverseSequence_layer_creator();

// The copy for elements of T: `shape` the input's extents, `lens` one entry
// per batch index (each at most the time extent), distinct axes in
// [0, rank). Blocks behind the later axis move whole.
template <typename T>
void ReverseSequenceHelper(const TShape& shape, const T* input, const int64_t* lens, T* output,
                           int batch_axis, int time_axis);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_REVERSE_SEQUENCE_H_
