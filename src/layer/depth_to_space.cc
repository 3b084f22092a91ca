/*
 * Rearranges channels into spatial blocks. Init reads "block_size" and then "mode", refusing any
 * mode other than "DCR" or "CRD". Forward validates count, type, rank, divisibility and the output
 * before it reads any data. It then writes the output strictly in order, one output row at a time,
 * choosing the source channel of each block element from the mode.
 */
#include "layer/depth_to_space.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int DepthToSpace::Init(const AttributeMap& attributes) {
  // The value is not range-checked here. Forward refuses block sizes below 1 or ones that do not
  // divide the channels.
  if (ReadValue(attributes, &block_size_, "block_size", "DepthToSpace") != 0) return -1;
  std::string mode;
  const int rc = ReadValueWithDefault(attributes, &mode, "mode", "DCR", "DepthToSpace");
  // When the mode read fails, mode is neither value, so this record follows the reader's record,
  // and Init logs two records.
  if (mode != "DCR" && mode != "CRD") {
    VANTO_OP_ERROR("DepthToSpace") << "only support DCR or CRD mode";
    return -1;
  }
  is_dcr_ = mode == "DCR";
  return rc;
}

int DepthToSpace::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!OneInOneOut("DepthToSpace", inputs.size(), outputs.size())) return -1;
  const NDArray& x = *inputs[0];
  NDArray* y = outputs[0];
  if (x.dtype() != kFloat32) {
    LogUnsupportedDtype("DepthToSpace", "float32", x.dtype());
    return -1;
  }
  if (x.ndim() != 4) {
    VANTO_OP_ERROR("DepthToSpace") << "Input should be 4 dimensions";
    return -1;
  }
  const TShape& s = x.Shape();
  const uint32_t n = s[0], c = s[1], h = s[2], w = s[3];
  // A block_size below 1 gives area 0 and is refused. The 64-bit product keeps 65536 from
  // overflowing: 65536^2 is 2^32, which does not divide 6 channels.
  const uint64_t area = block_size_ < 1 ? 0 : uint64_t(block_size_) * uint64_t(block_size_);
  if (area == 0 || c % area != 0) {
    VANTO_OP_ERROR("DepthToSpace") << "Input channel should be dividable by block_size * block_size";
    return -1;
  }
  const uint64_t count = ElementCount(s);
  // Y must be float32 and hold exactly as many elements as X.
  if (!OutputFits("DepthToSpace", *y, kFloat32, count)) return -1;
  if (count == 0) return 0;
  const auto* src = x.Dptr<float>();
  auto* dst = y->Dptr<float>();
  if (src == nullptr || dst == nullptr) return -1;

  // a^2 divides C < 2^32, so a < 2^16 here.
  const uint32_t a = block_size_;
  const uint32_t d = static_cast<uint32_t>(c / area);
  const size_t plane = size_t{h} * w;
  // Output rows in order; row (b, co, i * a + bh) interleaves the rows i of
  // the a input channels of block row bh.
  for (uint32_t b = 0; b < n; ++b) {
    const float* xb = src + size_t{b} * c * plane;
    for (uint32_t co = 0; co < d; ++co) {
      for (uint32_t i = 0; i < h; ++i) {
        for (uint32_t bh = 0; bh < a; ++bh) {
          for (uint32_t bw = 0; bw < a; ++bw) {
            const uint32_t e = bh * a + bw;
            // Worked DCR case with a 2 and C 8, so d 2: for co 0, e runs 0..3 and picks channels
            // 0, 2, 4, 6. CRD picks channels 0, 1, 2, 3 instead.
            const uint32_t ch = is_dcr_ ? e * d + co : co * a * a + e;
            const float* in = xb + ch * plane + size_t{i} * w;
            // Element j of the block-column bw channel lands at column j*a+bw of the output row,
            // which is w*a wide.
            for (uint32_t j = 0; j < w; ++j) dst[size_t{j} * a + bw] = in[j];
          }
          dst += size_t{w} * a;
        }
      }
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(DepthToSpace);

}  // namespace dnn
}  // namespace vanto
