/*
 * Runs a grouped 2-D transposed convolution on float32 NCHW tensors. Init reads the attributes in
 * a fixed order, stops at the first failing read, and only then calls FinishInit with the bias
 * flag. Forward validates tensor count, type and every shape, including the expected output
 * extents, before it touches Y. It then leases per-call scratch, and for each batch item it fills
 * a column buffer with one GEMM per group, clears that item of Y, scatters the column buffer into
 * it and adds the bias.
 */
#include "layer/deconvolution.h"

#include <algorithm>

#include "layer/conv_lowering.h"
#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"
#include "util/math_functions.h"

namespace vanto {
namespace dnn {

namespace {

constexpr char kType[] = "Deconvolution";

// vanto_set of n zeros, n beyond an int included.
void Clear(uint64_t n, float* y) {
  while (n > 0) {
    const uint64_t chunk = std::min<uint64_t>(n, INT32_MAX);
    math::vanto_set<float>(static_cast<int>(chunk), 0.0f, y);
    y += chunk;
    n -= chunk;
  }
}

}  // namespace

int Deconvolution::Init(const AttributeMap& attributes) {
  int bias_term = 0;
  // Each read runs only when all earlier ones returned 0, so the first failing reader's status is
  // returned and FinishInit is skipped.
  int status = ReadValueWithDefault(attributes, &num_group_, "num_group", 1, kType);
  if (status == 0) status = ReadValue(attributes, &pad_, "pad", kType);
  if (status == 0) status = ReadValue(attributes, &stride_, "stride", kType);
  if (status == 0) status = ReadValue(attributes, &dilate_, "dilate", kType);
  if (status == 0) status = ReadValue(attributes, &bias_term, "bias_term", kType);
  return status != 0 ? status : FinishInit(kType, bias_term);
}

int Deconvolution::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!CheckTensors(kType, inputs, outputs)) return -1;
  NDArray& y = *outputs[0];
  const NDArray& x = *inputs[0];
  const NDArray& weights = *inputs[1];
  const TShape& xs = x.Shape();
  const TShape& ws = weights.Shape();
  const TShape& ys = y.Shape();
  const uint32_t batch = xs[0], channels = xs[1], h = xs[2], w = xs[3];
  const uint32_t kh = ws[2], kw = ws[3];
  const uint32_t groups = static_cast<uint32_t>(num_group_);
  // Each group's weights carry F / num_group filters, so F = groups * ws[1], computed in 64 bits.
  // For example, groups 2 and ws[1] 3 give F 6.
  const uint64_t filters = uint64_t{groups} * ws[1];
  const int64_t ho = conv::DeconvExtent(h, kh, pad_[0], stride_[0], dilate_[0]);
  const int64_t wo = conv::DeconvExtent(w, kw, pad_[1], stride_[1], dilate_[1]);
  // The extra conditions are checked together with the shapes. groups == 0 is tested before the
  // modulus, so the modulus never divides by zero.
  if (!CheckShapes(kType, inputs, ys, batch, filters, ho, wo,
                   {{channels != ws[0], "UnExpected weight shape[0]"},
                    {groups == 0 || channels % groups != 0,
                     "input channels should be a multiple of num_group"}})) {
    return -1;
  }
  const uint64_t out_spatial = uint64_t{ys[2]} * ys[3];
  // This return comes after all checks. A Y with no elements is left as it is, and no scratch is
  // prepared.
  if (batch == 0 || filters == 0 || out_spatial == 0) return 0;  // Y holds nothing

  // kdim is the number of column-buffer rows per group: F/g filters times kh times kw. For
  // example, ws[1] 3 with a 3x3 kernel gives 27.
  const uint64_t kdim = conv::SaturatingProduct({ws[1], kh, kw});
  const uint64_t in_spatial = uint64_t{h} * w;
  const uint64_t group_channels = channels / groups;
  InstanceScratch<conv::Scratch>::Lease scratch(&scratch_);
  // Scratch is prepared before anything is written to Y, so a failing allocation returns -1 with Y
  // untouched. The column buffer holds F*kh*kw*H*W floats, which is groups * kdim * in_spatial.
  if (!PrepareScratch(kType, inputs, conv::SaturatingProduct({filters, kh, kw, in_spatial}), true,
                      {kdim, in_spatial, group_channels, out_spatial}, filters, out_spatial,
                      scratch.get())) {
    return -1;
  }
  float* col = scratch->column.Dptr<float>();

  const conv::Lowering lowering{static_cast<uint32_t>(filters),
                                ys[2],
                                ys[3],
                                kh,
                                kw,
                                h,
                                w,
                                {pad_[0], pad_[1]},
                                {stride_[0], stride_[1]},
                                {dilate_[0], dilate_[1]}};
  const float* x_data = x.Dptr<float>();
  const float* w_data = weights.Dptr<float>();
  float* y_data = y.Dptr<float>();
  const uint64_t x_item = channels * in_spatial;
  const uint64_t y_item = filters * out_spatial;
  const bool products = kdim != 0 && in_spatial != 0;
  const int rows = static_cast<int>(kdim), cols = static_cast<int>(in_spatial);
  const int depth = static_cast<int>(group_channels);
  // Constant weights: each group's C / g rows of kdim, used transposed (the
  // kdim rows of op(A)), packed once.
  const PackedWeights::Handle packed = PackedIfConstant(
      1, {w_data, &ws, math::GemmOperand::kA, CblasTrans, rows, depth, groups}, rows, cols, depth);
  for (uint32_t n = 0; n < batch; ++n) {
    const float* xn = x_data + n * x_item;
    float* yn = y_data + n * y_item;
    // Column-buffer row r of group q: the sum over the group's input
    // channels c of weights[c, r] * Xn[c].
    for (uint32_t q = 0; products && q < groups; ++q) {
      // Group q's weights start after q groups of C/g channels of kdim values each. Its input
      // starts at q*(C/g)*H*W, and its column block at q*kdim*H*W. Op(A) is the group's weights
      // transposed (kdim x C/g), B is its input (C/g x H*W), and beta 0 overwrites the block.
      const uint64_t w_offset = q * kdim * group_channels;
      // When no packed copy exists, nullptr goes to the GEMM along with the raw weights.
      math::vanto_cpu_gemm_packed(math::GemmOperand::kA, packed ? packed.get() + w_offset : nullptr,
                                  CblasTrans, CblasNoTrans, rows, cols, depth, 1.0f,
                                  w_data + w_offset, xn + q * in_spatial * group_channels, 0.0f,
                                  col + q * kdim * in_spatial);
    }
    // Col2imAdd only adds, so whatever Y held before (NaN in the tests) would otherwise leak into
    // the result.
    Clear(y_item, yn);
    conv::Col2imAdd(lowering, col, yn);
    // The bias is added after the scatter, on the complete output item.
    if (bias_term_) scratch->bias.AddTo(yn);
  }
  return 0;
}

VANTO_REGISTER_LAYER(Deconvolution);

}  // namespace dnn
}  // namespace vanto
