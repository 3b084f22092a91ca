/*
 * Runs the Eltwise layer on float32 data. Init reads the type code and the input count. Forward
 * first checks that every input has input 0's element count, then either maps input 0 through one
 * libm function or folds all inputs element by element into output 0. FindUnary turns a type code
 * into a UnaryFunction, and FoldInput picks a separate noinline instantiation of runs::Fold for
 * each step. Output 0 is written only after every check has passed.
 */
#include "layer/eltwise.h"

#include <algorithm>
#include <cmath>

#include "layer/unary_map.h"
#include "util/common.h"
#include "util/math_functions.h"

namespace vanto {
namespace dnn {
namespace {

constexpr const char* kLabel = "ElementTwise";

// One unary function: the value, the domain warning (null when none) and its
// text.
struct UnaryFunction {
  float (*f)(float);
  bool (*out_of_domain)(float);
  const char* warning;
};

bool OutsideUnit(float x) { return x < -1.0f || x > 1.0f; }
bool BelowOne(float x) { return x < 1.0f; }
bool NotInsideUnit(float x) { return x <= -1.0f || x >= 1.0f; }
bool Negative(float x) { return x < 0.0f; }

// Fills *u and returns true for the twelve unary codes. For any other code it returns false and
// leaves *u as it was, so Forward can go on to test for a fold type. The captureless lambdas
// convert to the plain function pointer in UnaryFunction::f.
bool FindUnary(int type, UnaryFunction* u) {
  switch (type) {
    case SIN:
      *u = {[](float x) { return sinf(x); }, nullptr, nullptr};
      return true;
    case SINH:
      *u = {[](float x) { return sinhf(x); }, nullptr, nullptr};
      return true;
    case COS:
      *u = {[](float x) { return cosf(x); }, nullptr, nullptr};
      return true;
    case COSH:
      *u = {[](float x) { return coshf(x); }, nullptr, nullptr};
      return true;
    case TAN:
      *u = {[](float x) { return tanf(x); }, nullptr, nullptr};
      return true;
    case ACOS:
      *u = {[](float x) { return acosf(x); }, OutsideUnit, "Invalid input value for arccosine: "};
      return true;
    case ACOSH:
      *u = {[](float x) { return acoshf(x); }, BelowOne,
            "Invalid input value for hyperbolic arccosine: "};
      return true;
    case ASIN:
      *u = {[](float x) { return asinf(x); }, OutsideUnit, "Invalid input value for arcsine: "};
      return true;
    case ASINH:
      *u = {[](float x) { return asinhf(x); }, nullptr, nullptr};
      return true;
    case ATAN:
      *u = {[](float x) { return atanf(x); }, nullptr, nullptr};
      return true;
    case ATANH:
      *u = {[](float x) { return atanhf(x); }, NotInsideUnit,
            "Invalid input value for hyperbolic arctangent: "};
      return true;
    case SQRT:
      *u = {[](float x) { return sqrtf(x); }, Negative, "Invalid input value for sqrt: "};
      return true;
    default:
      return false;
  }
}

void ApplyUnary(const UnaryFunction& u, uint32_t n, const float* x, float* y) {
  // Warnings cost a test per element only when they would be written.
  if (u.out_of_domain != nullptr && rtc::LogMessage::Loggable(rtc::LS_WARNING)) {
    // Each out-of-domain element gets its own record, written before that element's value is
    // computed, so records follow element order.
    for (uint32_t i = 0; i < n; ++i) {
      if (u.out_of_domain(x[i])) VANTO_LOG(LS_WARNING) << u.warning << static_cast<double>(x[i]);
      y[i] = u.f(x[i]);
    }
    return;
  }
  for (uint32_t i = 0; i < n; ++i) y[i] = u.f(x[i]);
}

// The folds' steps. MAX keeps acc when acc > v and MIN takes v when acc > v,
// so a NaN on either side decides by that test alone.
struct ProdStep {
  static float Apply(float acc, float v) { return acc * v; }
};
struct SumStep {
  static float Apply(float acc, float v) { return v + acc; }
};
struct MaxStep {
  // Worked NaN cases: MAX with acc 1 and v NaN gives NaN because 1 > NaN is false, but with acc
  // NaN and v 1 it gives 1. MIN does the reverse, so its NaN survives only as the earlier operand.
  static float Apply(float acc, float v) { return acc > v ? acc : v; }
};
struct MinStep {
  static float Apply(float acc, float v) { return acc > v ? v : acc; }
};

// One input folded into the running output. A function of its own per step:
// folded into one body, the loops are no longer vectorised.
template <typename Step>
__attribute__((noinline)) void FoldAs(const float* x, float* out, uint32_t n) {
  runs::Fold(x, out, n, [](float acc, float v) { return Step::Apply(acc, v); });
}

// The default case is reached only with MIN, because Forward calls FoldInput only after is_fold
// holds, or with PROD given explicitly.
void FoldInput(int type, const float* x, float* out, uint32_t n) {
  switch (type) {
    case PROD:
      return FoldAs<ProdStep>(x, out, n);
    case SUM:
      return FoldAs<SumStep>(x, out, n);
    case MAX:
      return FoldAs<MaxStep>(x, out, n);
    default:
      return FoldAs<MinStep>(x, out, n);
  }
}

}  // namespace

// A failure to read eltwise_type returns before num_args is read. The type value itself is not
// checked here.
int Eltwise::Init(const AttributeMap& attributes) {
  if (ReadValue(attributes, &eltwise_type_, "eltwise_type", "Eltwise") != 0) return -1;
  if (ReadValue(attributes, &num_args_, "num_args", "Eltwise") != 0) return -1;
  if (num_args_ < 1) {
    VANTO_OP_ERROR(kLabel) << "num_args_ should be >= 1";
    return -1;
  }
  return 0;
}

int Eltwise::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.empty() || outputs.empty()) return -1;
  // Only element counts are compared, so a {2, 3} input matches a {6} one.
  const uint32_t n = inputs[0]->Shape().ProdSize();
  // This runs before the type check, so a count mismatch is reported even for unary types that
  // read input 0 alone, and even for unknown codes.
  for (size_t k = 1; k < inputs.size(); ++k) {
    if (inputs[k]->Shape().ProdSize() != n) {
      VANTO_OP_ERROR(kLabel) << "data size != bottom_bolbs size";
      return -1;
    }
  }
  // Value-initialised, so for fold types f and out_of_domain stay null and are never called.
  UnaryFunction unary_function{};
  const bool is_unary = FindUnary(eltwise_type_, &unary_function);
  // The unary functions read input 0 alone; the folds read every input.
  const size_t used = is_unary ? 1 : inputs.size();
  for (size_t k = 0; k < used; ++k) {
    // For unary types, inputs past 0 may hold any element type.
    if (!unary::IsFloat("Eltwise", *inputs[k])) return -1;
  }
  if (!unary::IsFloat("Eltwise", *outputs[0]) || !unary::OutputHolds(kLabel, *outputs[0], n)) {
    return -1;
  }
  const bool is_fold =
      eltwise_type_ == PROD || eltwise_type_ == SUM || eltwise_type_ == MAX || eltwise_type_ == MIN;
  // Reached only after counts, element types and output size pass, so an unknown code is reported
  // only for well-formed inputs.
  if (!is_unary && !is_fold) {
    VANTO_LOG(LS_ERROR) << "op_name:ElementTwise, msg: Wrong ElemenTwise type, given: "
                        << eltwise_type_;
    return -1;
  }
  for (size_t k = 0; k < used; ++k) {
    if (inputs[k]->Dptr<float>() == nullptr) return -1;
  }
  auto in = [&inputs](size_t k) -> const float* { return inputs[k]->Dptr<float>(); };
  float* out = outputs[0]->Dptr<float>();
  if (out == nullptr) return -1;
  if (is_unary) {
    ApplyUnary(unary_function, n, in(0), out);
    return 0;
  }
  if (eltwise_type_ == PROD) {
    constexpr uint32_t kChunk = 1u << 30;  // vanto_set counts in int
    // The bound std::min(kChunk, n - done) makes the last chunk partial and keeps done from
    // passing n. For example, n = 2^31 + 5 gives chunks of 2^30, 2^30 and 5.
    for (uint32_t done = 0; done < n; done += std::min(kChunk, n - done)) {
      math::vanto_set<float>(static_cast<int>(std::min(kChunk, n - done)), 1.0f, out + done);
    }
    // PROD folds from input 0 onto the 1.0 fill, giving ((1 * a) * b) * c. With one input this is
    // 1 * a, which keeps -0.
    for (size_t k = 0; k < used; ++k) FoldInput(PROD, in(k), out, n);
    return 0;
  }
  // The other folds start from a copy of input 0 and fold inputs 1 onwards, so a single input is
  // copied unchanged. For MAX and MIN, input order decides how NaN comes out.
  math::vanto_copy<float>(n, in(0), out);
  for (size_t k = 1; k < used; ++k) FoldInput(eltwise_type_, in(k), out, n);
  return 0;
}

VANTO_REGISTER_LAYER(Eltwise);

}  // namespace dnn
}  // namespace vanto
