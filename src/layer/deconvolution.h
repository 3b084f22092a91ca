// Deconvolution: 2-D transposed convolution of an NCHW float32 tensor with
// symmetric padding (removed from the full result), strides, dilations,
// channel groups and an optional per-channel bias. Per batch item: one
// transposed GEMM per group from the input into a column buffer, the output
// cleared, the column buffer scattered and added into it (col2im), then one
// GEMM of the bias against a row of ones.
//
// Attributes, read in this order: "num_group" (int, default 1), "pad",
// "stride", "dilate" (lists of int, required; entries 0 and 1 are [rows,
// columns]), "bias_term" (int, required; a bias input exists only when it is
// exactly 1).
//
// Tensors: X (N, C, H, W), weights (C, F / num_group, kh, kw), bias of F
// elements in any shape, Y (N, F, Ho, Wo) as the plan shaped it, with
// Ho = (H - 1) * stride[0] + dilate[0] * (kh - 1) - 2 * pad[0] + 1 (no output
// padding) and Wo alike.
#ifndef SRC_LAYER_DECONVOLUTION_H_
#define SRC_LAYER_DECONVOLUTION_H_

#include <string>
#include <vector>

#include "layer/conv_lowering.h"

namespace vanto {
namespace dnn {

class Deconvolution : public conv::ConvolutionLayer {
 public:
  std::string GetType() const override { return "Deconvolution"; }
  // The readers' failures; then lists of fewer than two entries, a stride
  // below 1 or "num_group" below 1 (labelled records). 0 or -1.
  int Init(const AttributeMap& attributes) override;
  // -1 after a "Deconvolution operator" record (or the unsupported-type
  // record) with Y untouched.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
  using VantrelLayer::Forward;
  using VantrelLayer::Init;
};

Layer* Deconvolution_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_DECONVOLUTION_H_
