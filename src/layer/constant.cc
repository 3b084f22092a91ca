/*
 * Constant takes no inputs. Init reads the required "value" tensor, and Forward copies its float32
 * elements to the start of the single output once that output is float32 and large enough.
 */
#include "layer/constant.h"

#include <cstring>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int Constant::Init(const AttributeMap& attributes) {
  return ReadValue(attributes, &value_, "value", "Constant");
}

int Constant::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!BlobCounts("Constant", inputs.size(), outputs.size(), 0, 1)) return -1;
  NDArray* y = outputs[0];
  if (value_.dtype() != kFloat32) {
    LogUnsupportedDtype("Constant", "float32", value_.dtype());
    return -1;
  }
  const uint64_t count = ElementCount(value_.Shape());
  // at_least lets a larger output pass, and its tail keeps its contents.
  if (!OutputFits("Constant", *y, kFloat32, count, /*at_least=*/true)) return -1;
  if (count == 0) return 0;
  const float* src = value_.Dptr<float>();
  float* dst = y->Dptr<float>();
  if (src == nullptr || dst == nullptr) return -1;
  std::memmove(dst, src, count * sizeof(float));
  return 0;
}

VANTO_REGISTER_LAYER(Constant);

}  // namespace dnn
}  // namespace vanto
