// DequantizeLinear: see quantize_linear.h.
#ifndef SRC_LAYER_DEQUANTIZE_LINEAR_H_
#define SRC_LAYER_DEQUANTIZE_LINEAR_H_

#include <string>

#include "layer/quantize_linear.h"

namespace vanto {
namespace dnn {

class DequantizeLinear : public LinearQuantizationLayer {
 public:
  std::string GetType() const override { return "DequantizeLinear"; }

 protected:
  int ValidInputs(const NDArray* x, const NDArray* scale, NDArray* y) const override;
  TypeFlag ZeroPointType(const NDArray& x, const NDArray& y) const override;
  const char* ZeroPointTypeMessage() const override;
  void Compute(const NDArray& x, const float* scale, const NDArray* zero_point, const Broadcast& b,
               NDArray* y) const override;
};

// DequantizeLinear's input check: x int8, uint8 or int32, y float32, equal
// shapes, a float32 scale of rank 0 or 1.
int DeuantizeLinearValidInput(const NDArray* x, const NDArray* scale, NDArray* y);

Layer* DequantizeLinear_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_DEQUANTIZE_LINEAR_H_
