/*
 * Folds each block_height x block_width spatial block of a float32 [N, C, H, W] tensor into
 * channels. Init reads both block sizes. Forward checks the input and output counts, the dtype,
 * the rank, block divisibility and whether the output fits, in that order, and returns -1 at the
 * first failure. It then copies with strided reads into consecutive output planes. Every refusal
 * returns before any element is written.
 */
#include "layer/space_to_depth.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int SpaceToDepth::Init(const AttributeMap& attributes) {
  if (ReadValue(attributes, &block_height_, "block_height", "SpaceToDepth") != 0) return -1;
  return ReadValue(attributes, &block_width_, "block_width", "SpaceToDepth");
}

int SpaceToDepth::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!OneInOneOut("SpaceToDepth", inputs.size(), outputs.size())) return -1;
  const NDArray& x = *inputs[0];
  NDArray* y = outputs[0];
  if (x.dtype() != kFloat32) {
    LogUnsupportedDtype("SpaceToDepth", "float32", x.dtype());
    return -1;
  }
  if (x.ndim() != 4) {
    VANTO_OP_ERROR("SpaceToDepth") << "Input should be 4 dimensions";
    return -1;
  }
  const TShape& s = x.Shape();
  const uint32_t n = s[0], c = s[1], h = s[2], w = s[3];
  // The sizes are tested for being below 1 before the modulo, so a block size of 0 never reaches a
  // division. With h = 5 and bh = 2, the call is refused.
  if (block_height_ < 1 || block_width_ < 1 || h % block_height_ != 0 || w % block_width_ != 0) {
    VANTO_OP_ERROR("SpaceToDepth")
        << "input height and width should be dividable by block_height and block_width";
    return -1;
  }
  const uint64_t count = ElementCount(s);
  if (!OutputFits("SpaceToDepth", *y, kFloat32, count)) return -1;
  // An empty tensor succeeds before either data pointer is read.
  if (count == 0) return 0;
  const auto* src = x.Dptr<float>();
  auto* dst = y->Dptr<float>();
  if (src == nullptr || dst == nullptr) return -1;

  const uint32_t bh = block_height_, bw = block_width_;
  const uint32_t oh = h / bh, ow = w / bw;
  const size_t plane = size_t{oh} * ow;
  // Output planes in order: batch, block row, block column, input channel.
  for (uint32_t b = 0; b < n; ++b) {
    for (uint32_t by = 0; by < bh; ++by) {
      for (uint32_t bx = 0; bx < bw; ++bx) {
        // dst moves one plane per (b, by, bx, k), so the output channel is (by * bw + bx) * c + k.
        for (uint32_t k = 0; k < c; ++k, dst += plane) {
          // Starts at row by, column bx of channel k in batch b.
          const float* in = src + (size_t{b} * c + k) * h * w + size_t{by} * w + bx;
          float* out = dst;
          // Each output row skips bh input rows, and each output column skips bw input columns. In
          // a 4x4 input with 2x2 blocks, the first plane takes 0, 2, 8, 10.
          for (uint32_t i = 0; i < oh; ++i, in += size_t{bh} * w) {
            for (uint32_t j = 0; j < ow; ++j) *out++ = in[size_t{j} * bw];
          }
        }
      }
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(SpaceToDepth);

}  // namespace dnn
}  // namespace vanto
