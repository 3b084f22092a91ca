// Slice: selects, along every dimension of its data input, the indices from a
// start towards an end with a step. Starts, ends and the optional axes and
// steps arrive as one-dimensional input tensors at every run.
#ifndef SRC_LAYER_SLICE_H_
#define SRC_LAYER_SLICE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Slice : public VantrelLayer {
 public:
  // "num_args" (int, required): 3 to 5 inputs (data, starts, ends[, axes[,
  // steps]]).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return num_args_; }
  std::string GetType() const override { return "Slice"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  // The normalised parameters and the row walk's state, kept from call to
  // call.
  struct Scratch {
    std::vector<int64_t> start, end, step;
    std::vector<uint64_t> extent, stride, index;
  };
  InstanceScratch<Scratch> scratch_;
  int num_args_ = 0;
};

Layer* Slice_layer_creator();

namespace slice {

// One start, end and step per dimension of `data` from the index tensors
// (axes and steps may be null), normalised so that the selected indices lie
// inside the data: start in [0, d-1] (0 for d = 0), end in [0, d] for a
// positive step and [-1, d-1] for a negative one. The vectors are filled
// (their contents are meaningless after a failure). 0, or -1 after one record.
int RegularizeParams(const NDArray* data, const NDArray* output, const NDArray* starts,
                     const NDArray* ends, const NDArray* axes, const NDArray* steps,
                     std::vector<int64_t>& start, std::vector<int64_t>& end,
                     std::vector<int64_t>& step);

// Number of indices s, s + t, ... before e (t > 0) or after e (t < 0) of a
// normalised triple.
uint64_t Extent(int64_t s, int64_t e, int64_t t);

}  // namespace slice
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_SLICE_H_
