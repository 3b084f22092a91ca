// The closed broadcast patterns of the comparison and logical operators
// (Equal, Greater, LessOrEqual, Less, And, Or) and the condition forms of
// Where. There is no general broadcasting: a pair of operand shapes is
//   1. data0 of rank 0 (also when both are);
//   2. data1 of rank 0;
//   3. the same shape, at any rank;
//   4. otherwise both 4-D with equal N and C, and then, in this order,
//      a. data0 (N,C,1,1)      b. data1 (N,C,1,1)      per channel
//      c. data0 (N,C,H,1)      d. data1 (N,C,H,1)      repeated along W
//      e. data0 (N,C,1,W)      f. data1 (N,C,1,W)      repeated along H
// and anything else is refused. x always comes from data0, y from data1.
//
// The output is not trusted: before anything is written it must hold the
// non-scalar operand's element count (cases 1-3) or be 4-D and equal to the
// full-size operand (a-f); otherwise the pair is refused as well. Loops take
// their bounds from the output; the innermost runs are contiguous.
//
// Bool tensors are handled as bytes (uint8_t): only 0 and 1 are written.
// Nothing here allocates.
#ifndef SRC_LAYER_COMPARISON_PATTERNS_H_
#define SRC_LAYER_COMPARISON_PATTERNS_H_

#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "layer/elementwise_runs.h"
#include "layer/op_records.h"
#include "tensor/qx_dnn_ndarray.h"

namespace vanto {
namespace dnn {
namespace compare {

enum class Pattern { kRefused, kScalar0, kScalar1, kSame, kA, kB, kC, kD, kE, kF };

// A resolved pair: the pattern and the output's extents.
struct Plan {
  Pattern pattern = Pattern::kRefused;
  uint64_t count = 0;                   // elements of out (cases 1-3)
  uint64_t n = 0, c = 0, h = 0, w = 0;  // out's extents (a-f)
};

// Resolves the pattern of (s0, s1) and checks that `out` fits it.
inline Plan ResolvePattern(const TShape& s0, const TShape& s1, const TShape& out) {
  Plan p;
  p.count = out.ProdSize();
  uint64_t want = 0;
  if (s0.ndim() == 0) {
    p.pattern = Pattern::kScalar0;
    want = s1.ProdSize();
  } else if (s1.ndim() == 0) {
    p.pattern = Pattern::kScalar1;
    want = s0.ProdSize();
  } else if (s0 == s1) {
    p.pattern = Pattern::kSame;
    want = s0.ProdSize();
  }
  if (p.pattern != Pattern::kRefused) {
    if (p.count != want) p.pattern = Pattern::kRefused;
    return p;
  }
  if (s0.ndim() != 4 || s1.ndim() != 4 || s0[0] != s1[0] || s0[1] != s1[1]) return p;
  const TShape* full = &s1;
  if (s0[2] == 1 && s0[3] == 1) {
    p.pattern = Pattern::kA;
  } else if (s1[2] == 1 && s1[3] == 1) {
    p.pattern = Pattern::kB, full = &s0;
  } else if (s0[2] == s1[2] && s0[3] == 1) {
    p.pattern = Pattern::kC;
  } else if (s0[2] == s1[2] && s1[3] == 1) {
    p.pattern = Pattern::kD, full = &s0;
  } else if (s0[3] == s1[3] && s0[2] == 1) {
    p.pattern = Pattern::kE;
  } else if (s0[3] == s1[3] && s1[2] == 1) {
    p.pattern = Pattern::kF, full = &s0;
  } else {
    return p;
  }
  if (!(out == *full)) {
    p.pattern = Pattern::kRefused;
    return p;
  }
  p.n = out[0], p.c = out[1], p.h = out[2], p.w = out[3];
  return p;
}

// The condition forms of Where, `cond` against `out`: the same shape
// (kSame), per channel (kA), repeated along H (kE) or along W (kC).
inline Plan ResolveWhereCondition(const TShape& cond, const TShape& out) {
  Plan p;
  p.count = out.ProdSize();
  if (cond == out) {
    p.pattern = Pattern::kSame;
    return p;
  }
  if (cond.ndim() != 4 || out.ndim() != 4 || cond[0] != out[0] || cond[1] != out[1]) return p;
  const uint32_t hc = cond[2], wc = cond[3];
  if (hc == 1 && wc == 1) {
    p.pattern = Pattern::kA;
  } else if (hc == 1) {
    if (wc != out[3]) return p;
    p.pattern = Pattern::kE;
  } else if (hc != out[2] || wc != 1) {
    return p;
  } else {
    p.pattern = Pattern::kC;
  }
  p.n = out[0], p.c = out[1], p.h = out[2], p.w = out[3];
  return p;
}

// "<type> operation not support this broadcast mode, <word0> shape: <s0>,
// <word1> shape: <s1>", tagged.
inline void LogRefused(const char* type, const char* word0, const char* word1, const TShape& s0,
                       const TShape& s1) {
  VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
      << type << " operation not support this broadcast mode, " << word0 << " shape: " << s0 << ", "
      << word1 << " shape: " << s1;
}

// Sixteen int8 comparisons at once, through GCC's vector comparisons (NEON
// on the board, SSE/AVX here): each lane of a mask is -1 where the
// comparison holds and 0 elsewhere, as the scalar `x op y`. (The compiler
// vectorises the float32 runs by itself; 64-byte float vectors lowered by
// GCC's generic code are slower than its own loops.)
namespace lanes {
typedef int8_t I8x16 __attribute__((vector_size(16)));
template <typename T>
struct Of {};
template <>
struct Of<int8_t> {
  using type = I8x16;
  using mask = I8x16;
};
template <typename V, typename T>
inline V Load(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
// Op over sixteen lanes of x and y, stored as sixteen bytes 0 or 1.
template <typename Op, typename V>
inline void Store01(const V& x, const V& y, uint8_t* out) {
  typename Of<std::remove_cv_t<std::remove_reference_t<decltype(x[0])>>>::mask mask;
  Op::Lanes(x, y, &mask);
  const I8x16 bytes = mask & 1;
  std::memcpy(out, &bytes, sizeof(bytes));
}
// Whether Op has `Lanes` for the 16-lane vectors of T.
template <typename T, typename Op, typename = void>
struct Enabled : std::false_type {};
template <typename T, typename Op>
struct Enabled<T, Op,
               std::void_t<decltype(Op::Lanes(std::declval<const typename Of<T>::type&>(),
                                              std::declval<const typename Of<T>::type&>(),
                                              std::declval<typename Of<T>::mask*>()))>>
    : std::true_type {};
}  // namespace lanes

// The element runs of an operator `Op` over T. Op supplies
//   static uint8_t Apply(T x, T y);   // 0 or 1
// and, to run int8 sixteen lanes at a time,
//   template <typename V, typename M>
//   static void Lanes(const V& x, const V& y, M* mask);   // *mask = x op y
// It may replace the runs where one side is fixed (And/Or fill or copy).
template <typename T, typename Op>
struct Runs {
  // The runs are kept out of line: inlined into the loops of the patterns,
  // the compiler loses the restrict of the element runs and leaves the
  // float32 runs scalar.
  [[gnu::noinline]] static void Both(const T* x, const T* y, uint8_t* out, size_t n) {
    size_t i = 0;
    if constexpr (lanes::Enabled<T, Op>::value) {
      using V = typename lanes::Of<T>::type;
      for (; i + 16 <= n; i += 16) {
        lanes::Store01<Op>(lanes::Load<V>(x + i), lanes::Load<V>(y + i), out + i);
      }
    }
    runs::Zip(x + i, y + i, out + i, n - i, [](T a, T b) { return Op::Apply(a, b); });
  }
  [[gnu::noinline]] static void FixedX(T x, const T* y, uint8_t* out, size_t n) {
    size_t i = 0;
    if constexpr (lanes::Enabled<T, Op>::value) {
      using V = typename lanes::Of<T>::type;
      const V fixed = V{} + x;
      for (; i + 16 <= n; i += 16) lanes::Store01<Op>(fixed, lanes::Load<V>(y + i), out + i);
    }
    runs::Map(y + i, out + i, n - i, [x](T v) { return Op::Apply(x, v); });
  }
  [[gnu::noinline]] static void FixedY(const T* x, T y, uint8_t* out, size_t n) {
    size_t i = 0;
    if constexpr (lanes::Enabled<T, Op>::value) {
      using V = typename lanes::Of<T>::type;
      const V fixed = V{} + y;
      for (; i + 16 <= n; i += 16) lanes::Store01<Op>(lanes::Load<V>(x + i), fixed, out + i);
    }
    runs::Map(x + i, out + i, n - i, [y](T v) { return Op::Apply(v, y); });
  }
};

// Runs a resolved (not refused) plan.
template <typename T, typename Op, typename R = Runs<T, Op>>
void RunPattern(const Plan& p, const T* x, const T* y, uint8_t* out) {
  const size_t plane = p.h * p.w;
  const size_t channels = p.n * p.c;
  switch (p.pattern) {
    case Pattern::kScalar0:
      if (p.count != 0) R::FixedX(x[0], y, out, p.count);
      return;
    case Pattern::kScalar1:
      if (p.count != 0) R::FixedY(x, y[0], out, p.count);
      return;
    case Pattern::kSame:
      R::Both(x, y, out, p.count);
      return;
    case Pattern::kA:
      for (size_t k = 0; k < channels; ++k) R::FixedX(x[k], y + k * plane, out + k * plane, plane);
      return;
    case Pattern::kB:
      for (size_t k = 0; k < channels; ++k) R::FixedY(x + k * plane, y[k], out + k * plane, plane);
      return;
    case Pattern::kC:
      for (size_t r = 0; r < channels * p.h; ++r) R::FixedX(x[r], y + r * p.w, out + r * p.w, p.w);
      return;
    case Pattern::kD:
      for (size_t r = 0; r < channels * p.h; ++r) R::FixedY(x + r * p.w, y[r], out + r * p.w, p.w);
      return;
    case Pattern::kE:
      for (size_t k = 0; k < channels; ++k) {
        for (size_t h = 0; h < p.h; ++h) {
          const size_t o = k * plane + h * p.w;
          R::Both(x + k * p.w, y + o, out + o, p.w);
        }
      }
      return;
    case Pattern::kF:
      for (size_t k = 0; k < channels; ++k) {
        for (size_t h = 0; h < p.h; ++h) {
          const size_t o = k * plane + h * p.w;
          R::Both(x + o, y + k * p.w, out + o, p.w);
        }
      }
      return;
    case Pattern::kRefused:
      return;
  }
}

// The words of the refused-pair record.
struct OperandWords {
  const char* first;
  const char* second;
};
constexpr OperandWords kDataWords{"data0", "data1"};
constexpr OperandWords kIptrWords{"iptr1", "iptr2"};

// Resolves (d0, d1, out) and runs Op over the typed addresses, which may be
// null when an accessor refused a tensor: the pair is still resolved (and a
// refusal logged), and then -1 comes before any element is touched.
template <typename T, typename Op, typename R = Runs<T, Op>>
int ComparePair(const char* type, OperandWords words, const NDArray& d0, const T* x,
                const NDArray& d1, const T* y, const NDArray& out, uint8_t* o) {
  const Plan p = ResolvePattern(d0.Shape(), d1.Shape(), out.Shape());
  if (p.pattern == Pattern::kRefused) {
    LogRefused(type, words.first, words.second, d0.Shape(), d1.Shape());
    return -1;
  }
  if (x == nullptr || y == nullptr || o == nullptr) return -1;
  RunPattern<T, Op, R>(p, x, y, o);
  return 0;
}

// The bytes of a bool tensor; null (after the accessor's record) for another
// type or no storage.
inline uint8_t* BoolBytes(const NDArray& t) { return reinterpret_cast<uint8_t*>(t.Dptr<bool>()); }

// The ordered comparisons Greater and LessOrEqual: int8, int32 and float32,
// dispatched on data0. Cmp is a template with static uint8_t Apply(T, T).
template <template <typename> class Cmp>
int OrderedCompare(const char* type, const char* type_list, const std::vector<NDArray*>& inputs,
                   const std::vector<NDArray*>& outputs) {
  if (inputs.size() < 2 || outputs.empty()) return -1;
  const NDArray& d0 = *inputs[0];
  const NDArray& d1 = *inputs[1];
  const NDArray& out = *outputs[0];
  uint8_t* o = BoolBytes(out);
  if (d0.dtype() != d1.dtype()) {
    VANTO_OP_ERROR(type) << "data0's data type not equal to data1's data type!";
    return -1;
  }
  switch (d0.dtype()) {
    case kInt8:
      return ComparePair<int8_t, Cmp<int8_t>>(type, kDataWords, d0, d0.Dptr<int8_t>(), d1,
                                              d1.Dptr<int8_t>(), out, o);
    case kInt32:
      return ComparePair<int32_t, Cmp<int32_t>>(type, kDataWords, d0, d0.Dptr<int32_t>(), d1,
                                                d1.Dptr<int32_t>(), out, o);
    case kFloat32:
      return ComparePair<float, Cmp<float>>(type, kDataWords, d0, d0.Dptr<float>(), d1,
                                            d1.Dptr<float>(), out, o);
    default:
      VANTO_OP_ERROR(type) << type_list;
      return -1;
  }
}

// And (kOr false) and Or (kOr true) over bool bytes, any non-zero byte true.
// Where one side is fixed, its value decides the run: the absorbing value
// (0 for And, 1 for Or) fills it, the other copies the other side's truth.
template <bool kOr>
struct Logical {
  static uint8_t Apply(uint8_t x, uint8_t y) {
    return kOr ? (x != 0) | (y != 0) : (x != 0) & (y != 0);
  }
  struct FillOrCopy : Runs<uint8_t, Logical> {
    static void FixedX(uint8_t x, const uint8_t* y, uint8_t* out, size_t n) {
      if ((x != 0) == kOr) {
        std::memset(out, kOr ? 1 : 0, n);
      } else {
        runs::Map(y, out, n, [](uint8_t v) -> uint8_t { return v != 0; });
      }
    }
    static void FixedY(const uint8_t* x, uint8_t y, uint8_t* out, size_t n) {
      FixedX(y, x, out, n);
    }
  };
};

// And and Or: the bool addresses of data0, data1 and out, in this order, then
// the pattern.
template <bool kOr>
int LogicalForward(const char* type, const std::vector<NDArray*>& inputs,
                   const std::vector<NDArray*>& outputs) {
  if (inputs.size() < 2 || outputs.empty()) return -1;
  const uint8_t* x = BoolBytes(*inputs[0]);
  const uint8_t* y = BoolBytes(*inputs[1]);
  uint8_t* o = BoolBytes(*outputs[0]);
  using L = Logical<kOr>;
  return ComparePair<uint8_t, L, typename L::FillOrCopy>(type, kDataWords, *inputs[0], x,
                                                         *inputs[1], y, *outputs[0], o);
}

}  // namespace compare
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_COMPARISON_PATTERNS_H_
