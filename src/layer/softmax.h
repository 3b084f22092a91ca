// The softmax family: Softmax and LogSoftmax normalise the rows of the input
// coerced to two dimensions at the axis (everything from the axis onward is
// one row); VzSoftmax (vz_softmax.h) normalises along the axis alone.
#ifndef SRC_LAYER_SOFTMAX_H_
#define SRC_LAYER_SOFTMAX_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Softmax : public VantrelLayer {
 public:
  // "axis" (int, required).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "Softmax"; }
  // Exponents below the row maximum by more than 64 count as exp(-64).
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int axis_ = -1;
};

Layer* Softmax_layer_creator();

namespace softmax {

// The checks of the family, in order: one input ("<label> Input: [data]"),
// one output ("<label> Output: [output]"), axis within [-n, n-1], float32
// input and output, equal element counts. Stores the canonical axis; 0 or -1
// after the record.
int CheckForward(const char* label, int axis, const std::vector<NDArray*>& inputs,
                 const std::vector<NDArray*>& outputs, int* canonical_axis);

// CheckForward, then the rows of the two-dimensional form at the axis: rows =
// the extents before it, width = the rest (0 when there are no rows). Element
// pointers are set only when there is something to compute. 0 or -1.
int PrepareRows(const char* label, int axis, const std::vector<NDArray*>& inputs,
                const std::vector<NDArray*>& outputs, const float** x, float** y, uint32_t* rows,
                uint32_t* width);

}  // namespace softmax
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_SOFTMAX_H_
