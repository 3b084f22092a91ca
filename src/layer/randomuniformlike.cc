/*
 * Fills its output with uniform random values, one per element of its input. The type comes from
 * "dtype", or from the input when that attribute is absent. Forward checks the type, the count and
 * the output fit before handing the same bounds and seed handling RandomUniform uses to the shared
 * random_uniform::Fill. The input's values are never read.
 */
#include "layer/randomuniformlike.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/randomuniform.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int RandomUniformLike::Init(const AttributeMap& attributes) {
  if (ReadValueWithDefault(attributes, &high_, "high", 1.0f, "RandomUniformLike") != 0) return -1;
  if (ReadValueWithDefault(attributes, &low_, "low", 0.0f, "RandomUniformLike") != 0) return -1;
  has_dtype_ = ReadValue(attributes, &dtype_, "dtype", "RandomUniformLike") == 0;
  has_seed_ = ReadValue(attributes, &seed_, "seed", "RandomUniformLike") == 0;
  return 0;
}

int RandomUniformLike::Forward(const std::vector<NDArray*>& inputs,
                               std::vector<NDArray*>& outputs) {
  if (!OneInOneOut("RandomUniformLike", inputs.size(), outputs.size())) return -1;
  const NDArray& x = *inputs[0];
  NDArray* y = outputs[0];
  // An int32 input with no dtype gives 6 here, which the next check refuses.
  const int t = has_dtype_ ? dtype_ : x.dtype();
  if (t != kFloat32 && t != kFloat64) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
        << "op_name: RandomUniformLike. msg: dtype only support double, float, Given dtype: " << t;
    return -1;
  }
  const uint64_t count = ElementCount(x.Shape());
  // Only element counts must match, so a {4} input fits a {2, 2} output.
  if (count != ElementCount(y->Shape())) {
    VANTO_OP_ERROR("RandomUniformLike") << "input's prodsize() not equal output's prodsize()!";
    return -1;
  }
  if (!OutputFits("RandomUniformLike", *y, static_cast<TypeFlag>(t), count)) return -1;
  return random_uniform::Fill("RandomUniformLike", y, t, high_, low_, seed_, has_seed_);
}

VANTO_REGISTER_LAYER(RandomUniformLike);

}  // namespace dnn
}  // namespace vanto
