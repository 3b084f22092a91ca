/*
 * Conv convolves an NCHW float input. Init reads pad, stride and dilate, and num_group and
 * bias_term with default 1. Forward checks tensors and shapes and lowers each batch item to a
 * column matrix with Im2col, unless the kernel is 1×1 without padding or stride. It then
 * multiplies each group's filters by that group's slice of the columns with GEMM and adds the bias
 * last. Constant weights can be packed once and reused.
 */
#include "layer/conv.h"

#include "layer/conv_lowering.h"
#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"
#include "util/math_functions.h"

namespace vanto {
namespace dnn {

namespace {
constexpr char kType[] = "Conv";
}  // namespace

int Conv::Init(const AttributeMap& attributes) {
  int bias_term = 1;
  int status = ReadValue(attributes, &pad_, "pad", kType);
  if (status == 0) status = ReadValue(attributes, &stride_, "stride", kType);
  if (status == 0) status = ReadValue(attributes, &dilate_, "dilate", kType);
  if (status == 0) status = ReadValueWithDefault(attributes, &num_group_, "num_group", 1, kType);
  if (status == 0) status = ReadValueWithDefault(attributes, &bias_term, "bias_term", 1, kType);
  return status != 0 ? status : FinishInit(kType, bias_term);
}

int Conv::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!CheckTensors(kType, inputs, outputs)) return -1;
  NDArray& y = *outputs[0];
  const NDArray& x = *inputs[0];
  const NDArray& weights = *inputs[1];
  const TShape& xs = x.Shape();
  const TShape& ws = weights.Shape();
  const TShape& ys = y.Shape();
  const uint32_t batch = xs[0], channels = xs[1], h = xs[2], w = xs[3];
  // Weights are [filters, channels / groups, kh, kw], and ws[1] × groups is checked against
  // channels below.
  const uint32_t filters = ws[0], kh = ws[2], kw = ws[3];
  const uint32_t groups = static_cast<uint32_t>(num_group_);
  const int64_t ho = conv::ConvExtent(h, kh, pad_[0], stride_[0], dilate_[0]);
  const int64_t wo = conv::ConvExtent(w, kw, pad_[1], stride_[1], dilate_[1]);
  if (!CheckShapes(kType, inputs, ys, batch, filters, ho, wo,
                   {{uint64_t{ws[1]} * groups != channels, "UnExpected output shape[1]"},
                    {groups == 0 || filters % groups != 0,
                     "output channels should be a multiple of num_group"}})) {
    return -1;
  }
  const uint64_t spatial = uint64_t{ys[2]} * ys[3];
  if (batch == 0 || filters == 0 || spatial == 0) return 0;  // Y holds nothing

  // kdim is the depth of one group's product: ws[1] × kh × kw rows of the column matrix.
  const uint64_t kdim = conv::SaturatingProduct({ws[1], kh, kw});
  // A 1 x 1 kernel without padding or stride reads the image as it lies:
  // the column buffer would be a copy of it.
  const bool direct =
      kh == 1 && kw == 1 && pad_[0] == 0 && pad_[1] == 0 && stride_[0] == 1 && stride_[1] == 1;
  InstanceScratch<conv::Scratch>::Lease scratch(&scratch_);
  if (!PrepareScratch(kType, inputs, conv::SaturatingProduct({channels, kh, kw, spatial}), !direct,
                      {kdim, spatial, filters}, filters, spatial, scratch.get())) {
    return -1;
  }
  // In the direct case the input item itself is the [channels, h × w] column matrix, since stride
  // 1 and no padding make the output plane h × w.
  float* col = direct ? nullptr : scratch->column.Dptr<float>();

  const conv::Lowering lowering{channels,
                                h,
                                w,
                                kh,
                                kw,
                                ys[2],
                                ys[3],
                                {pad_[0], pad_[1]},
                                {stride_[0], stride_[1]},
                                {dilate_[0], dilate_[1]}};
  const float* x_data = x.Dptr<float>();
  const float* w_data = weights.Dptr<float>();
  float* y_data = y.Dptr<float>();
  const uint64_t group_filters = filters / groups;
  // Each group's GEMM multiplies [group_filters × depth] weights by [depth × spatial] columns.
  const int rows = static_cast<int>(group_filters), cols = static_cast<int>(spatial);
  const int depth = static_cast<int>(kdim);
  // Constant weights: each group's filters (rows of op(A)) packed once.
  const PackedWeights::Handle packed =
      PackedIfConstant(1, {w_data, &ws, math::GemmOperand::kA, CblasNoTrans, rows, depth, groups},
                       rows, cols, depth);
  const uint64_t x_item = uint64_t{channels} * h * w;
  const uint64_t y_item = filters * spatial;
  for (uint32_t n = 0; n < batch; ++n) {
    const float* xn = x_data + n * x_item;
    float* yn = y_data + n * y_item;
    if (!direct) conv::Im2col(lowering, xn, col);
    const float* columns = direct ? xn : col;
    for (uint32_t q = 0; q < groups; ++q) {
      // For example, 4 channels in 2 groups with 3×3 kernels and 8 filters give kdim 18. Group 1
      // reads weights from offset 4 × 18 = 72, reads columns from row 18, and writes output
      // channels 4 to 7.
      const uint64_t w_offset = q * group_filters * kdim;
      // Beta 0 overwrites each output block. The packed pointer is offset like the raw weights and
      // is null when nothing was packed.
      math::vanto_cpu_gemm_packed(math::GemmOperand::kA, packed ? packed.get() + w_offset : nullptr,
                                  CblasNoTrans, CblasNoTrans, rows, cols, depth, 1.0f,
                                  w_data + w_offset, columns + q * kdim * spatial, 0.0f,
                                  yn + q * group_filters * spatial);
    }
    // The bias is added after every group has written its channels, because each GEMM overwrites
    // its block.
    if (bias_term_) scratch->bias.AddTo(yn);
  }
  return 0;
}

VANTO_REGISTER_LAYER(Conv);

}  // namespace dnn
}  // namespace vanto
