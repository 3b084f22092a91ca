/*
 * Runs a float32-only layer that reduces over the listed axes by one of eight kinds, each defined
 * by a start value, a fold step and an optional logarithm at the end. Forward canonicalises the
 * axes into leased state on every call, lets reduce::Check refuse bad input before Y is touched,
 * reserves scratch, and zero-fills Y. It then branches on the plan: a direct loop for the whole
 * tensor, one FoldKind into Y for a single axis, or reduce::RunPasses calling FoldKind per pass
 * with first/last flags.
 */
#include "layer/reduction.h"

#include <cmath>
#include <limits>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/reduce_axes.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace {

// The start values of maximum and minimum: the finite float32 limits, so an
// empty axis (or inputs of -inf / +inf alone) gives -3.4028235e38 / 3.4028235e38.
constexpr float kLowest = std::numeric_limits<float>::lowest();
constexpr float kHighest = std::numeric_limits<float>::max();

// The numbers match "reduction_type"; the range check in Forward relies on kSum being first and
// kProduct last.
enum Kind { kSum = 1, kAbsSum, kSquareSum, kMean, kMax, kLogSum, kMin, kProduct };

// Sum-like kinds start at 0, which the zero-fill in Forward already provides.
float StartValue(int kind) {
  switch (kind) {
    case kMax:
      return kLowest;
    case kMin:
      return kHighest;
    case kProduct:
      return 1.0f;
    default:
      return 0.0f;
  }
}

float Add(float y, float x) { return y + x; }
float AbsAdd(float y, float x) {
  // The step is done in double and rounded once to float per element.
  return static_cast<float>(static_cast<double>(std::fabs(x)) + static_cast<double>(y));
}
// A fused multiply-add, so each square-and-add rounds once.
float SquareAdd(float y, float x) { return std::fma(x, x, y); }
// When x or y is NaN the comparison is false and x is taken. A NaN therefore replaces the running
// value, and the next element replaces the NaN.
float Max(float y, float x) { return x < y ? y : x; }
// Likewise, a NaN on either side makes the comparison false, so x is taken.
float Min(float y, float x) { return y < x ? y : x; }
float Mul(float y, float x) { return y * x; }

// Kind 6's last step: the warning for a sum <= 0 (not for NaN), then logf.
void LogOfSums(float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    // The check uses <= 0, so a NaN sum fails it and gives no warning; logf(0) is -inf and logf of
    // a negative is NaN.
    if (y[i] <= 0.0f) {
      VANTO_LOG(LS_WARNING) << "sum of elements along the provided axis cannot be less than or "
                               "equal to 0";
    }
    y[i] = logf(y[i]);
  }
}

// Folds src into dst along one axis with the kind's rule; `plain_squares`
// turns kind 3 into a plain sum (the passes after the first).
void FoldKind(int kind, const float* src, float* dst, const reduce::AxisSplit& s,
              bool plain_squares) {
  switch (kind) {
    case kSum:
    // The log-sum kind folds as a plain sum; callers apply LogOfSums afterwards.
    case kLogSum:
      return reduce::Fold(src, dst, s, Add);
    case kAbsSum:
      return reduce::Fold(src, dst, s, AbsAdd);
    case kSquareSum:
      // Later passes add sums of squares. Squaring them again would turn the test's eight 2s from
      // 8 + 8 = 16 into 64 + 64 = 128.
      return plain_squares ? reduce::Fold(src, dst, s, Add) : reduce::Fold(src, dst, s, SquareAdd);
    case kMean: {
      // Each element is scaled during the fold, so passes compose. For {1,1,3}, three fused steps
      // with r = 1/3 give 1.6666667, while the whole-tensor path divides 5 by 3 once to get
      // 1.6666666.
      const float r = 1.0f / static_cast<float>(s.extent);
      return reduce::Fold(src, dst, s, [r](float y, float x) { return std::fma(r, x, y); });
    }
    case kMax:
      return reduce::Fold(src, dst, s, Max);
    case kMin:
      return reduce::Fold(src, dst, s, Min);
    default:
      return reduce::Fold(src, dst, s, Mul);
  }
}

float WholeTensor(int kind, const float* x, int64_t n) {
  float y = 0.0f;
  switch (kind) {
    case kSum:
    case kMean:
    case kLogSum:
      // The whole-tensor sum accumulates in float and applies the mean or log once at the end.
      for (int64_t i = 0; i < n; ++i) y += x[i];
      if (kind == kMean) return y / static_cast<float>(n);
      return kind == kLogSum ? logf(y) : y;
    case kAbsSum:
      for (int64_t i = 0; i < n; ++i) y = AbsAdd(y, x[i]);
      return y;
    case kSquareSum:
      for (int64_t i = 0; i < n; ++i) y = SquareAdd(y, x[i]);
      return y;
    case kMax:
    case kMin:
      // No element: the empty-set result, without reading X.
      if (n == 0) return StartValue(kind);
      // Starting at X[0] instead of the finite limit lets all -inf inputs give -inf here.
      y = x[0];
      for (int64_t i = 1; i < n; ++i) y = kind == kMax ? Max(y, x[i]) : Min(y, x[i]);
      return y;
    default:
      y = 1.0f;
      for (int64_t i = 0; i < n; ++i) y *= x[i];
      return y;
  }
}

}  // namespace

int Reduction::Init(const AttributeMap& attributes) {
  // The kind is read first; if it fails, axes are not read.
  const int rc = ReadValue(attributes, &reduction_type_, "reduction_type", "Reduction");
  if (rc != 0) return rc;
  return ReadValueWithDefault(attributes, &axes_, "axes", std::vector<int>{}, "Reduction");
}

int Reduction::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& in = *inputs[0];
  NDArray& out = *outputs[0];
  InstanceScratch<reduce::State>::Lease state(&state_);
  // Recomputed every call, so a negative axis follows the rank of each input.
  reduce::Canonicalise(in, axes_, &state->plan.axes);
  // All refusals are logged and returned here, before any write to Y.
  if (reduce::Check("Reduction", in, out, state.get()) != 0) return -1;
  const reduce::Plan& plan = state->plan;
  const float* x = in.Dptr<float>();
  float* y = out.Dptr<float>();
  if (x == nullptr || y == nullptr) return -1;
  reduce::Scratch<float> scratch(state.get());
  if (!scratch.Reserve()) return -1;

  const int64_t y_count = out.Shape().ProdSize();
  // Zero-filling the whole output gives sum-like kinds their start and leaves 0 past the reduced
  // count.
  std::fill(y, y + y_count, 0.0f);
  const int kind = reduction_type_;
  if (kind < kSum || kind > kProduct) {
    VANTO_LOG(LS_ERROR) << "Invalid reduction type: " << kind;
    return -1;
  }
  const TShape& shape = in.Shape();
  // Kinds whose start value is not 0 need their own fill.
  const bool starts_elsewhere = kind == kMax || kind == kMin || kind == kProduct;
  switch (plan.kind) {
    case reduce::Case::kWhole:
      y[0] = WholeTensor(kind, x, shape.ProdSize());
      break;
    case reduce::Case::kSingle: {
      const reduce::AxisSplit s =
          reduce::SplitAt(shape.begin(), static_cast<int>(shape.ndim()), plan.axes[0]);
      // The fill covers all of Y, so a tail past the reduced values keeps the kind's start, for
      // example kLowest for maximum.
      if (starts_elsewhere) std::fill(y, y + y_count, StartValue(kind));
      FoldKind(kind, x, y, s, false);
      // The logarithm runs over all of Y, so each tail zero becomes -inf with one warning.
      if (kind == kLogSum) LogOfSums(y, y_count);
      break;
    }
    case reduce::Case::kPasses:
      reduce::RunPasses(
          x, y, shape, plan, &scratch,
          [kind, starts_elsewhere](const float* src, float* dst, const reduce::AxisSplit& s,
                                   bool first, bool last) {
            // The element count of this pass's output.
            const int64_t n = s.outer * s.inner;
            // Each pass refills its destination, because folding accumulates into it.
            if (starts_elsewhere) std::fill(dst, dst + n, StartValue(kind));
            // Squares are taken only in the first pass.
            FoldKind(kind, src, dst, s, !first);
            // The logarithm is applied once, to the final pass only.
            if (last && kind == kLogSum) LogOfSums(dst, n);
          });
      break;
  }
  return 0;
}

VANTO_REGISTER_LAYER(Reduction);

}  // namespace dnn
}  // namespace vanto
