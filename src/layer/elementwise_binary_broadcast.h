// ElementWiseBinaryBroadcast: one of ten elementwise operations over tensors
// of eleven element types under broadcasting (kernels in
// elementwise_binary_broadcast_kernels.h).
//
// Attributes: "eltwise_type" (int, required, an EltwiseBinaryType) and
// "num_args" (int, default 2). MAX and MIN fold any number of inputs, from
// input 0 on; every other operation takes exactly two (x, y). The output
// keeps the inputs' element type, bool for the three comparisons. Forward
// checks every count, element type and shape before it writes anything.
#ifndef SRC_LAYER_ELEMENTWISE_BINARY_BROADCAST_H_
#define SRC_LAYER_ELEMENTWISE_BINARY_BROADCAST_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

enum EltwiseBinaryType : int32_t {
  ADD = 0,
  MAX = 1,
  MUL = 2,
  DIV = 3,
  SUB = 4,
  POW = 5,
  MIN = 6,
  Equal = 7,
  Less = 8,
  LessOrEqual = 9,
};

class ElementWiseBinaryBroadcast : public VantrelLayer {
 public:
  ~ElementWiseBinaryBroadcast() override;
  int GetInputCount() const override { return static_cast<int>(num_args_); }
  std::string GetType() const override;
  int Init(const AttributeMap& attributes) override;
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
  using VantrelLayer::Forward;
  using VantrelLayer::Init;

 private:
  int Fold(const std::vector<NDArray*>& inputs, NDArray* output);

  // The broadcast shape and the fold's running shape and step buffers,
  // kept from call to call.
  struct Scratch {
    TShape shape, running_shape;
    NDArray steps[2];
  };
  InstanceScratch<Scratch> scratch_;

  int32_t eltwise_type_ = -1;  // no operation until Init
  uint32_t num_args_ = 2;
};

Layer* ElementWiseBinaryBroadcast_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_ELEMENTWISE_BINARY_BROADCAST_H_
