/*
 * Shuffles channel groups by copying whole H × W planes. For each batch entry, output channel j *
 * g + k takes input channel k * (C / g) + j, where g comes from the "group" attribute read in
 * Init.
 */
#include "layer/vz_channel_shuffle.h"

#include <cstring>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int VzChannelShuffle::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &group_, "group", 2, "VzChannelShuffle");
}

int VzChannelShuffle::Forward(const std::vector<NDArray*>& inputs,
                              std::vector<NDArray*>& outputs) {
  if (!OneInOneOut("VzChannelShuffle", inputs.size(), outputs.size())) return -1;
  const NDArray& x = *inputs[0];
  NDArray* y = outputs[0];
  if (x.dtype() != kInt8 && x.dtype() != kFloat32) {
    VANTO_OP_ERROR("VzChannelShuffle") << "data type only support int8, float";
    return -1;
  }
  if (x.ndim() != 4) {
    VANTO_OP_ERROR("VzChannelShuffle") << "Input should be 4 dimensions";
    return -1;
  }
  const TShape& s = x.Shape();
  const uint32_t n = s[0], c = s[1];
  // A group below 1 is refused here, before the modulo, which would divide by zero for 0.
  if (group_ < 1 || c % static_cast<uint32_t>(group_) != 0) {
    VANTO_OP_ERROR("VzChannelShuffle") << "input channel is not multiple of group";
    return -1;
  }
  const uint64_t count = ElementCount(s);
  if (!OutputFits("VzChannelShuffle", *y, x.dtype(), count)) return -1;
  // Empty tensors succeed once OutputFits has passed, without touching the data pointers.
  if (count == 0) return 0;
  const auto* src = static_cast<const uint8_t*>(x.RawData());
  auto* dst = static_cast<uint8_t*>(y->RawData());
  if (src == nullptr || dst == nullptr) return -1;

  // Every output plane is written once, so no initial copy is needed.
  const uint32_t g = group_;
  const uint32_t cpg = c / g;
  // plane counts bytes per channel, so the same byte copy serves both int8 and float32.
  const size_t plane = size_t{s[2]} * s[3] * TypeSizeOf(x.dtype());
  for (uint32_t b = 0; b < n; ++b) {
    const uint8_t* xb = src + size_t{b} * c * plane;
    for (uint32_t j = 0; j < cpg; ++j) {
      // dst only moves forward, one plane per copy. For example, C = 6 and g = 2 give cpg = 3, and
      // the output takes input channels 0, 3, 1, 4, 2, 5.
      for (uint32_t k = 0; k < g; ++k, dst += plane) {
        std::memcpy(dst, xb + (size_t{k} * cpg + j) * plane, plane);
      }
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(VzChannelShuffle);

}  // namespace dnn
}  // namespace vanto
