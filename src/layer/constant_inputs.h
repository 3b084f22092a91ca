// Operators that prepare a constant input once (Conv, Deconvolution, Gemm
// and MatMul pack constant weights) learn from the execution plan which of
// their inputs are constant.
//
// A separate interface, not a virtual of Layer: the layout of Layer and
// VantrelLayer is the plug-in ABI. The plan finds it with dynamic_cast.
#ifndef SRC_LAYER_CONSTANT_INPUTS_H_
#define SRC_LAYER_CONSTANT_INPUTS_H_

#include <stddef.h>
#include <stdint.h>

namespace vanto {
namespace dnn {

class ConstantInputs {
 public:
  // Bit i of `mask` is set when input i is a constant tensor of the graph
  // (an initializer that is neither a graph input nor written by a node):
  // in every run the same storage holding the same values. Called by the
  // plan once, after Init and before any Forward; inputs 64 and beyond are
  // never constant.
  virtual void SetConstantInputs(uint64_t mask) = 0;

  // Whether SetConstantInputs marked input i.
  static bool Marked(uint64_t mask, size_t i) { return i < 64 && ((mask >> i) & 1u) != 0; }

 protected:
  ~ConstantInputs() = default;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_CONSTANT_INPUTS_H_
