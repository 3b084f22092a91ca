/*
 * Computes running float32 sums along an axis read at run time from the first int32 of input 1.
 * Forward resolves that axis, checks the output's element count and splits the input shape into
 * outer blocks, the axis extent and an inner run. It then walks every outer x inner line, either
 * front to back or back to front, through the same Line routine.
 */
#include "layer/cum_sum.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/reduce_axes.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace {

// One line walked from `first` by `step` (+inner or -inner) for n elements.
void Line(const float* x, float* y, int64_t first, int64_t step, int n, bool exclusive) {
  // The sum starts at +0.0f. In exclusive mode each element receives the sum before its own value
  // is added, so inputs 1, 2, 3 give 0, 1, 3. In inclusive mode they give 1, 3, 6.
  float sum = 0.0f;
  for (int l = 0; l < n; ++l) {
    const int64_t at = first + l * step;
    if (exclusive) {
      y[at] = sum;
      sum += x[at];
    } else {
      sum += x[at];
      y[at] = sum;
    }
  }
}

}  // namespace

int CumSum::Init(const AttributeMap& attributes) {
  int rc = ReadValueWithDefault(attributes, &exclusive_, "exclusive", 0, "CumSum");
  if (rc != 0) return rc;
  return ReadValueWithDefault(attributes, &reverse_, "reverse", 0, "CumSum");
}

void CumSum::ForwardHelper(const float* x, float* y, int outer, int inner, int stride,
                           int n) const {
  if (outer <= 0 || inner <= 0 || n <= 0) return;
  for (int o = 0; o < outer; ++o) {
    for (int k = 0; k < inner; ++k) {
      // Line o, k starts at o * stride + k and steps by inner. For shape (2, 3) on axis 1, outer
      // is 2, inner is 1 and n is 3, so the lines start at 0 and 3.
      Line(x, y, int64_t{o} * stride + k, inner, n, exclusive_ != 0);
    }
  }
}

void CumSum::ReverseHelper(const float* x, float* y, int outer, int inner, int stride,
                           int n) const {
  if (outer <= 0 || inner <= 0 || n <= 0) return;
  for (int o = 0; o < outer; ++o) {
    for (int k = 0; k < inner; ++k) {
      // A reversed line starts at its last element and steps by -inner. For shape (2, 3) on axis
      // 0, outer is 1, inner is 3 and n is 2, so line k runs from 3 + k down to k.
      Line(x, y, int64_t{o} * stride + int64_t{n - 1} * inner + k, -int64_t{inner}, n,
           exclusive_ != 0);
    }
  }
}

int CumSum::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& in = *inputs[0];
  const float* x = in.Dptr<float>();
  const int* axis = inputs[1]->Dptr<int>();
  float* y = outputs[0]->Dptr<float>();
  if (x == nullptr || axis == nullptr || y == nullptr) return -1;
  // An empty axis tensor is refused before axis[0] is read.
  if (inputs[1]->Shape().ProdSize() == 0) {
    VANTO_OP_ERROR("CumSum") << "input shape error";
    return -1;
  }
  const TShape& xs = in.Shape();
  const int rank = static_cast<int>(xs.ndim());
  // Negative axes count from the back, so -1 on a rank-2 input is axis 1.
  const int a = in.CanonicalAxis(axis[0]);
  if (a < 0 || a >= rank) return -1;
  // Only the element counts are compared, so an output of any shape with the same count is
  // accepted.
  if (outputs[0]->Shape().ProdSize() != xs.ProdSize()) {
    VANTO_OP_ERROR("CumSum") << "output shape error";
    return -1;
  }
  const reduce::AxisSplit s = reduce::SplitAt(xs.begin(), rank, a);
  const int outer = static_cast<int>(s.outer), inner = static_cast<int>(s.inner);
  const int n = static_cast<int>(s.extent);
  if (reverse_ != 0) {
    // The stride n * inner is the distance from one outer block to the next.
    ReverseHelper(x, y, outer, inner, n * inner, n);
  } else {
    ForwardHelper(x, y, outer, inner, n * inner, n);
  }
  return 0;
}

VANTO_REGISTER_LAYER(CumSum);

}  // namespace dnn
}  // namespace vanto
