// Quantize: float32 to int8 codes, code = round-half-even(x / scale + zero
// point) saturated to 8 (or 4) bits, with one scale for the tensor or one per
// channel of an NCHW or NHWC tensor.
#ifndef SRC_LAYER_QUANTIZE_H_
#define SRC_LAYER_QUANTIZE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Quantize : public VantrelLayer {
 public:
  // "axis" (int, 3; 1 means NCHW, 3 NHWC, else "data_format" decides),
  // "data_format" ("NHWC"; NCHW or NHWC), "bits" (int, 8; 4 narrows the
  // bounds to [-8, 7]), "num_args" (int, 2; 2 or 3 inputs). Only a bad
  // "num_args" or "data_format" fails.
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return num_args_; }
  std::string GetType() const override { return "Quantize"; }
  // Inputs: data (float32), scale (float32, 1 or C values), zero point
  // (float32, 1 or C values, optional); output int8 with at least as many
  // elements. Data of rank other than 4 takes one scale and one zero point.
  // Sets the thread's rounding mode to round-to-nearest.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int num_args_ = 2;
  int axis_ = 3;
  int bits_ = 8;
  float min_value_ = -128.0f;
  float max_value_ = 127.0f;
  std::string data_format_ = "NHWC";
};

Layer* Quantize_layer_creator();

namespace quantize {

// The count of a scale or zero-point tensor: 1 for rank 0, else its first
// extent; -1 when it holds no element or fewer than its first extent.
int64_t ParamExtent(const NDArray& t);

// "data_format" of Quantize and Dequantize: read only when "axis" is neither
// 1 nor 3; must end as NCHW or NHWC. `trace` prefixes the trace record.
int ReadLayout(const AttributeMap& attributes, const char* op, const char* trace, int axis,
               std::string* data_format);

}  // namespace quantize
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_QUANTIZE_H_
