// Conv: 2-D convolution of an NCHW float32 tensor with symmetric zero
// padding, strides, dilations, channel groups and an optional per-channel
// bias, lowered per batch item to a column buffer (im2col), one GEMM per
// group, and one GEMM of the bias against a row of ones (so the bias is
// added after the whole sum, as a separate rounding).
//
// Attributes, read in this order: "pad", "stride", "dilate" (lists of int,
// required; entries 0 and 1 are [rows, columns]), "num_group" (int, default
// 1), "bias_term" (int, default 1; a bias input exists only when it is
// exactly 1).
//
// Tensors: X (N, C, H, W), weights (F, C / num_group, kh, kw), bias of F
// elements in any shape, Y (N, F, Ho, Wo) as the plan shaped it, with
// Ho = (H + 2 * pad[0] - ((kh - 1) * dilate[0] + 1)) / stride[0] + 1 (the
// division truncating toward zero) and Wo alike.
#ifndef SRC_LAYER_CONV_H_
#define SRC_LAYER_CONV_H_

#include <string>
#include <vector>

#include "layer/conv_lowering.h"

namespace vanto {
namespace dnn {

class Conv : public conv::ConvolutionLayer {
 public:
  std::string GetType() const override { return "Conv"; }
  // The readers' failures; then lists of fewer than two entries, a stride
  // below 1 or "num_group" below 1 (labelled "Conv" records). 0 or -1.
  int Init(const AttributeMap& attributes) override;
  // -1 after a "Conv operator" record (or the unsupported-type record) with
  // Y untouched.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
  using VantrelLayer::Forward;
  using VantrelLayer::Init;
};

Layer* Conv_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_CONV_H_
