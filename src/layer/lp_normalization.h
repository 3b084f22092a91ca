// LpNormalization: divides every element of a float32 or float64 X by the
// L1 (p 1) or L2 (p 2) norm of its group, the group being the listed axes
// ("axis"; none or all of them: the whole tensor). The norms come from a
// ReduceL1 or ReduceL2 owned by the operator.
#ifndef SRC_LAYER_LP_NORMALIZATION_H_
#define SRC_LAYER_LP_NORMALIZATION_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/reducel1.h"
#include "layer/reducel2.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class LpNormalization : public VantrelLayer {
 public:
  // "axis" (int list, default empty), "p" (int, 2; 1 or 2 only).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "LpNormalization"; }
  // A zero norm gives the IEEE quotient (NaN or infinity).
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  // The norms (one per element, reallocated when X's size or type changes)
  // and the division's index arrays, kept from call to call.
  struct Scratch {
    NDArray norms;
    std::vector<uint8_t> reduced;
    std::vector<int64_t> stride, at;
    std::vector<NDArray*> norms_out;  // the reduction's output list
  };
  InstanceScratch<Scratch> scratch_;
  ReduceL1 l1_;
  ReduceL2 l2_;
  std::vector<int> axis_;
  int p_ = 2;
};

Layer* LpNormalization_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_LP_NORMALIZATION_H_
