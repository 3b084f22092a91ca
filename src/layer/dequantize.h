// Dequantize: int8, int16 or int32 codes to float32, y = (code - zero point)
// x scale, reading only the leading C_out x H_out x W_out part of a padded
// NCHW or NHWC input. The input may be an accelerator output as stored:
// 16- and 32-bit codes are byte-swapped unless "dquant_remove_padding_endian"
// is 1 or KNo_Endian.
#ifndef SRC_LAYER_DEQUANTIZE_H_
#define SRC_LAYER_DEQUANTIZE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

// Codes are used in their stored byte order.
constexpr int KNo_Endian = 3;

namespace dequantize {

// Each output channel's scale and zero point, whether the operator's inputs
// give one value or one per channel.
struct ChannelTables {
  std::vector<float> scale;
  std::vector<int32_t> zero;
};

}  // namespace dequantize

class Dequantize : public VantrelLayer {
 public:
  // "axis" (int, 0; 1 means NCHW, 3 NHWC, else "data_format" decides),
  // "data_format" ("NCHW"; NCHW or NHWC), "dquant_remove_padding_endian"
  // (int, KNo_Endian), "num_args" (int, 2; 2 or 3 inputs). Only a bad
  // "num_args" or "data_format" fails.
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return num_args_; }
  std::string GetType() const override { return "Dequantize"; }
  // Inputs: codes (4-D), scale (float32, 1 or C_out values), zero point (the
  // codes' type, 1 or C_out values, optional); output float32, 4-D, no larger
  // than the input in C, H and W; the input's batch count is used.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  std::string data_format_ = "NCHW";
  int endian_type_ = KNo_Endian;
  int num_args_ = 2;
  int axis_ = 1;
  InstanceScratch<dequantize::ChannelTables> tables_;
};

Layer* Dequantize_layer_creator();

namespace dequantize {

// The kernels of 32-bit codes: channel c uses scale[c] when
// `per_channel_scale` is set, else scale[0]; zero point[c] when
// `per_channel_zero` is set, else zero point[0]; 0 without zero points.
// The output is dense; the input's extents give the source strides.
void PerChannelDequantizeNHWC(const int32_t* codes, const float* scale, const int32_t* zero_point,
                              float* output, int n, int h_out, int w_out, int c_out, int h_in,
                              int w_in, int c_in, int endian_type, bool per_channel_zero,
                              bool per_channel_scale);
void PerChannelDequantizeNCHW(const int32_t* codes, const float* scale, const int32_t* zero_point,
                              float* output, int n, int c_out, int h_out, int w_out, int c_in,
                              int h_in, int w_in, int endian_type, bool per_channel_zero,
                              bool per_channel_scale);

}  // namespace dequantize
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_DEQUANTIZE_H_
