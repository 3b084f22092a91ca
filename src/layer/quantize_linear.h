// QuantizeLinear and DequantizeLinear: a linear quantisation with a float32
// scale and an optional integer zero point, one pair for the whole tensor or
// one pair per index along an axis.
//   QuantizeLinear:   y = saturate(round_half_even(float(x) / s + float(z)))
//                     float32 or int32 x -> int8 or uint8 y (NaN -> 0)
//   DequantizeLinear: y = float(int32(x) - int32(z)) * s for int8 / uint8 x,
//                     y = float(x) * s for int32 x (the zero point unused)
//
// Attributes: "num_inputs" (int, required: 2, or 3 with a zero point),
// "axis" (int, default 1; negative counts from the last dimension). A scale
// of rank 0 or of one element applies to every element, whatever the axis;
// otherwise it must be 1-D with as many values as x has along the axis.
#ifndef SRC_LAYER_QUANTIZE_LINEAR_H_
#define SRC_LAYER_QUANTIZE_LINEAR_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

// The attributes and the shared checks of the two operators.
class LinearQuantizationLayer : public VantrelLayer {
 public:
  int GetInputCount() const override { return num_inputs_; }
  int Init(const AttributeMap& attributes) override;
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
  using VantrelLayer::Forward;
  using VantrelLayer::Init;

  // How x's elements meet the scale: element (o * L + k) * inner + j uses
  // scale[k].
  struct Broadcast {
    uint64_t outer, length, inner;
  };

 protected:
  // The input check of the operator (x, scale, y): 0, or -1 after its record.
  virtual int ValidInputs(const NDArray* x, const NDArray* scale, NDArray* y) const = 0;
  // The element type the zero point must have, and its record.
  virtual TypeFlag ZeroPointType(const NDArray& x, const NDArray& y) const = 0;
  virtual const char* ZeroPointTypeMessage() const = 0;
  // Computes every element; scale, zero point (null when absent) typed.
  virtual void Compute(const NDArray& x, const float* scale, const NDArray* zero_point,
                       const Broadcast& b, NDArray* y) const = 0;

 private:
  int32_t axis_ = 1;
  int32_t num_inputs_ = 0;
};

class QuantizeLinear : public LinearQuantizationLayer {
 public:
  std::string GetType() const override { return "QuantizeLinear"; }

 protected:
  int ValidInputs(const NDArray* x, const NDArray* scale, NDArray* y) const override;
  TypeFlag ZeroPointType(const NDArray& x, const NDArray& y) const override;
  const char* ZeroPointTypeMessage() const override;
  void Compute(const NDArray& x, const float* scale, const NDArray* zero_point, const Broadcast& b,
               NDArray* y) const override;
};

// The input check of both operators, in order: x's type, y's type, equal
// shapes, a float32 scale, a scale of rank 0 or 1. 0, or -1 after the
// "<label> operator" record.
struct QuantizationInputRules {
  const char* label;
  bool (*x_type)(TypeFlag);
  const char* x_message;
  bool (*y_type)(TypeFlag);
  const char* y_message;
  const char* shape_message;
};
int CheckQuantizationInputs(const QuantizationInputRules& rules, const NDArray* x,
                            const NDArray* scale, const NDArray* y);

// QuantizeLinear's input check: x float32 or int32, y int8 or uint8, equal
// shapes, a float32 scale of rank 0 or 1.
int ValidInput(const NDArray* x, const NDArray* scale, NDArray* y);

Layer* QuantizeLinear_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_QUANTIZE_LINEAR_H_
