// The axis scheme shared by Reduction, ReduceL1, ReduceL2 and
// ReduceLogSumExp.
//
// The list of axes is canonicalised per call (the operator's own list never
// changes) and picks one of three cases by its length n:
//   n == 0 or n == rank  whole tensor: every element into Y[0];
//   n == 1               one axis: outer x extent x inner folded into
//                        outer x inner;
//   otherwise            one pass per listed axis, last entry first, through
//                        two scratch buffers, the last pass into Y.
// Reduced values land in Y's first elements in row-major order of the kept
// dimensions, so Y may keep the reduced dimensions as 1 or drop them.
//
// Everything a call needs besides X and Y lives in a State the operator
// keeps from call to call, so that a call on the shapes of the previous one
// allocates nothing:
//
//   reduce::State& state = ...;                       // the operator's
//   reduce::Canonicalise(x, axes_, &state.plan.axes);
//   if (reduce::Check("ReduceL1", x, y, &state) != 0) return -1;
//   reduce::Scratch<T> scratch(&state);
//   if (!scratch.Reserve()) return -1;
//   ... zero-fill Y, then run the case ...
#ifndef SRC_LAYER_REDUCE_AXES_H_
#define SRC_LAYER_REDUCE_AXES_H_

#include <stdint.h>

#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "layer/op_records.h"
#include "tensor/qx_dnn_ndarray.h"
#include "vrt/arm_semantics.h"

namespace vanto {
namespace dnn {
namespace reduce {

// One reduced axis: source element (o, s, k) at (o * extent + s) * inner + k,
// destination element (o, k) at o * inner + k.
struct AxisSplit {
  int64_t outer = 1;
  int64_t extent = 1;
  int64_t inner = 1;
};

enum class Case { kWhole, kSingle, kPasses };

struct Plan {
  Case kind = Case::kWhole;
  std::vector<int> axes;    // canonical, in list order
  int64_t produced = 1;     // reduced elements written to Y
  int64_t scratch = 0;      // elements per scratch buffer (pass case)
  int scratch_buffers = 0;  // 0, 1 or 2
};

// The plan and the working memory of one operator, grown when a call needs
// more and reused after that.
struct State {
  Plan plan;
  std::vector<uint8_t> seen;  // the checks' marks, one per dimension
  std::vector<int64_t> work;  // the passes' working extents
  std::unique_ptr<unsigned char[]> buffers[2];
  size_t buffer_bytes[2] = {0, 0};
};

// The extents of `dims` before, at and after `axis`, in 64 bits.
template <typename Dim>
AxisSplit SplitAt(const Dim* dims, int rank, int axis) {
  AxisSplit s;
  for (int i = 0; i < axis; ++i) s.outer *= dims[i];
  s.extent = dims[axis];
  for (int i = axis + 1; i < rank; ++i) s.inner *= dims[i];
  return s;
}

// Every entry through NDArray::CanonicalAxis (which logs those out of range),
// into *out.
inline void Canonicalise(const NDArray& x, const std::vector<int>& axes, std::vector<int>* out) {
  out->clear();
  for (int a : axes) out->push_back(x.CanonicalAxis(a));
}

// Chooses the case and refuses what would read or write outside the tensors
// or reduce other axes than those listed: axes out of range or repeated
// ("axes should be distinct and within the input's rank") and a Y too small for the reduced values
// ("output size is smaller than the reduced size"). The canonical axes are
// state->plan.axes already; fills in the rest of the plan. 0 or -1 after the
// record.
inline int Check(const char* label, const NDArray& x, const NDArray& y, State* state) {
  const TShape& shape = x.Shape();
  const int rank = static_cast<int>(shape.ndim());
  Plan* plan = &state->plan;
  const size_t n = plan->axes.size();
  plan->kind = n == 0 || n == static_cast<size_t>(rank) ? Case::kWhole
               : n == 1                                 ? Case::kSingle
                                                        : Case::kPasses;
  plan->produced = 1;
  plan->scratch = 0;
  plan->scratch_buffers = 0;
  // Every listed axis is checked, also when the list is as long as the rank
  // (a repeated entry there would leave an axis unreduced).
  std::vector<uint8_t>& seen = state->seen;
  seen.assign(static_cast<size_t>(rank), 0);
  bool ok = n <= static_cast<size_t>(rank);
  for (int a : plan->axes) {
    if (!ok) break;
    ok = a >= 0 && a < rank && !seen[static_cast<size_t>(a)];
    if (ok) seen[static_cast<size_t>(a)] = 1;
  }
  if (!ok) {
    VANTO_OP_ERROR(label) << "axes should be distinct and within the input's rank";
    return -1;
  }
  if (plan->kind != Case::kWhole) {
    for (int i = 0; i < rank; ++i) {
      if (!seen[static_cast<size_t>(i)]) plan->produced *= shape[i];
    }
    if (plan->kind == Case::kPasses) {
      // The first pass (last entry) has the largest destination; the passes
      // after it shrink.
      const AxisSplit first = SplitAt(shape.begin(), rank, plan->axes.back());
      plan->scratch = first.outer * first.inner;
      plan->scratch_buffers = n > 2 ? 2 : 1;
    }
  }
  if (static_cast<int64_t>(y.Shape().ProdSize()) < plan->produced) {
    VANTO_OP_ERROR(label) << "output size is smaller than the reduced size";
    return -1;
  }
  return 0;
}

// The state's memory seen as elements of T: the two alternating
// destinations of the pass case, reserved before the first write so that a
// failure leaves Y untouched, and the passes' working extents.
template <typename T>
class Scratch {
 public:
  explicit Scratch(State* state) : state_(state) {}
  // Grows the buffers the plan needs; false when one cannot be allocated.
  bool Reserve() {
    const Plan& plan = state_->plan;
    const size_t bytes = static_cast<size_t>(plan.scratch) * sizeof(T);
    for (int i = 0; i < plan.scratch_buffers; ++i) {
      if (state_->buffer_bytes[i] >= bytes) continue;
      state_->buffers[i].reset(new (std::nothrow) unsigned char[bytes]);
      state_->buffer_bytes[i] = state_->buffers[i] ? bytes : 0;
      if (!state_->buffers[i]) return false;
    }
    return true;
  }
  T* get(int i) { return reinterpret_cast<T*>(state_->buffers[i].get()); }
  std::vector<int64_t>* work() { return &state_->work; }

 private:
  State* state_;
};

// dst[o * inner + k] = step(dst[o * inner + k], src[(o * extent + s) * inner
// + k]) for every o, s (increasing) and k.
template <typename T, typename Step>
void Fold(const T* src, T* dst, const AxisSplit& s, Step step) {
  for (int64_t o = 0; o < s.outer; ++o) {
    T* d = dst + o * s.inner;
    for (int64_t e = 0; e < s.extent; ++e) {
      const T* x = src + (o * s.extent + e) * s.inner;
      for (int64_t k = 0; k < s.inner; ++k) d[k] = step(d[k], x[k]);
    }
  }
}

// The pass case: for every listed axis from the last to the first, calls
// pass(src, dst, split, first, last), where src is X for the first pass and
// the previous destination afterwards, and dst is Y for the last pass and
// otherwise a zero-filled scratch buffer of split.outer x split.inner
// elements. Extents are X's; the working extent of each reduced axis
// becomes 1.
template <typename T, typename PassFn>
void RunPasses(const T* x, T* y, const TShape& shape, const Plan& plan, Scratch<T>* scratch,
               PassFn&& pass) {
  std::vector<int64_t>& work = *scratch->work();
  work.assign(shape.begin(), shape.end());
  const int rank = static_cast<int>(work.size());
  const T* src = x;
  int next = 0;
  const size_t n = plan.axes.size();
  for (size_t i = n; i-- > 0;) {
    const int a = plan.axes[i];
    const AxisSplit split = SplitAt(work.data(), rank, a);
    work[static_cast<size_t>(a)] = 1;
    T* dst = y;
    if (i != 0) {
      dst = scratch->get(next);
      next ^= 1;
      std::fill(dst, dst + split.outer * split.inner, T(0));
    }
    pass(src, dst, split, i == n - 1, i == 0);
    src = dst;
  }
}

// y + x in T; integer sums wrap around.
template <typename T>
T Plus(T y, T x) {
  if constexpr (std::is_integral<T>::value) {
    return vrt::WrapAdd(y, x);
  } else {
    return y + x;
  }
}

// The element types of ReduceL1 and ReduceL2, as a mask of TypeFlag bits.
constexpr uint32_t kNormTypes =
    1u << kUint32 | 1u << kInt32 | 1u << kUint64 | 1u << kInt64 | 1u << kFloat32 | 1u << kFloat64;

// Runs the plan with `step` for the whole tensor (into y[0]), the single axis
// or the first pass, and `later` for the passes after the first.
template <typename T, typename Step, typename Later>
void RunSteps(const T* x, T* y, const TShape& shape, const Plan& plan, Scratch<T>* scratch,
              Step step, Later later) {
  switch (plan.kind) {
    case Case::kWhole: {
      const int64_t n = shape.ProdSize();
      T acc = y[0];
      for (int64_t i = 0; i < n; ++i) acc = step(acc, x[i]);
      y[0] = acc;
      return;
    }
    case Case::kSingle:
      return Fold(x, y, SplitAt(shape.begin(), static_cast<int>(shape.ndim()), plan.axes[0]), step);
    case Case::kPasses:
      return RunPasses(x, y, shape, plan, scratch,
                       [&](const T* src, T* dst, const AxisSplit& s, bool first, bool) {
                         if (first) {
                           Fold(src, dst, s, step);
                         } else {
                           Fold(src, dst, s, later);
                         }
                       });
  }
}

// The frame of ReduceL1, ReduceL2 and ReduceLogSumExp, in order: X and Y of
// one type ("input's dtype not equal output's dtype!"), the canonical axes,
// the type among `accepted` (a mask of TypeFlag bits; else the unsupported-
// type record listing `types`), the case checks, the typed pointers and the
// scratch (all kept in `state`); then Y is zero-filled and body(x, y, plan,
// scratch) runs. kIntegers instantiates the body for the four integer types
// too.
template <bool kIntegers, typename Body>
int ForwardTyped(const char* label, const char* types, uint32_t accepted,
                 const std::vector<int>& axes, const NDArray& in, NDArray& out, State* state,
                 Body&& body);

namespace internal {

template <typename T, typename Body>
int RunTyped(const NDArray& in, NDArray& out, State* state, Body& body) {
  const T* x = in.Dptr<T>();
  T* y = out.Dptr<T>();
  if (x == nullptr || y == nullptr) return -1;
  Scratch<T> scratch(state);
  if (!scratch.Reserve()) return -1;
  std::fill(y, y + int64_t{out.Shape().ProdSize()}, T(0));
  body(x, y, static_cast<const Plan&>(state->plan), &scratch);
  return 0;
}

}  // namespace internal

template <bool kIntegers, typename Body>
int ForwardTyped(const char* label, const char* types, uint32_t accepted,
                 const std::vector<int>& axes, const NDArray& in, NDArray& out, State* state,
                 Body&& body) {
  if (in.dtype() != out.dtype()) {
    VANTO_OP_ERROR(label) << "input's dtype not equal output's dtype!";
    return -1;
  }
  Canonicalise(in, axes, &state->plan.axes);
  const int dtype = in.dtype();
  if (dtype < 0 || dtype >= 32 || ((accepted >> dtype) & 1u) == 0) {
    LogUnsupportedDtype(label, types, dtype);
    return -1;
  }
  if (Check(label, in, out, state) != 0) return -1;
  switch (dtype) {
    case kFloat32:
      return internal::RunTyped<float>(in, out, state, body);
    case kFloat64:
      return internal::RunTyped<double>(in, out, state, body);
    default:
      break;
  }
  if constexpr (kIntegers) {
    switch (dtype) {
      case kUint32:
        return internal::RunTyped<unsigned int>(in, out, state, body);
      case kInt32:
        return internal::RunTyped<int>(in, out, state, body);
      case kUint64:
        return internal::RunTyped<unsigned long>(in, out, state, body);  // NOLINT
      case kInt64:
        return internal::RunTyped<long>(in, out, state, body);  // NOLINT
      default:
        break;
    }
  }
  return -1;
}

}  // namespace reduce
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_REDUCE_AXES_H_
