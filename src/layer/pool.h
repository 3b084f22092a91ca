// Window pooling kernels of MaxPool, AveragePool and LpPool.
//
// Windows: output cell (oh, ow) of a plane starts at hs = oh * sH - pT and
// ws = ow * sW - pL (kernel [kH, kW], strides [sH, sW], pads [pT, pL, ...];
// only the first two entries of each list are read) and is clipped to the
// input. Bounds are signed 64-bit values, so a window ending above the input
// or below 0 is simply empty. The kernels walk the planes and extent of Y as
// given; the callers check that X holds Y's planes.
//
// Element types: all eleven of MaxPool and AveragePool, bool included, whose
// bytes are read as "non-zero is true" and written as 0 or 1.
#ifndef SRC_LAYER_POOL_H_
#define SRC_LAYER_POOL_H_

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "layer/op_records.h"
#include "tensor/qx_dnn_ndarray.h"
#include "vrt/arm_semantics.h"
#include "vrt/neon.h"
#include "vrt/neon_math.h"

namespace vanto {
namespace dnn {
namespace pool {

enum PoolingType { kMaxPooling = 0, kAvgPooling = 1, kSumPooling = 2 };
enum PoolingConventionType { kValid = 0, kFull = 1 };

// Pooling vocabulary kept for the model format; nothing selects by it.
static const std::map<std::string, PoolingType> pool_map = {
    {"max_", kMaxPooling}, {"avg", kAvgPooling}, {"sum", kSumPooling}};
static const std::map<std::string, PoolingConventionType> pool_convention_map = {{"valid", kValid},
                                                                                 {"full", kFull}};

// The first two entries of the three lists.
struct Window {
  int64_t kh, kw, sh, sw, pt, pl;
  Window(const std::vector<int>& kernel, const std::vector<int>& strides,
         const std::vector<int>& pads)
      : kh(kernel[0]), kw(kernel[1]), sh(strides[0]), sw(strides[1]), pt(pads[0]), pl(pads[1]) {}
};

// Planes and extents: P = Y0 x Y1 planes of X's H x W into Y's Ho x Wo.
struct Planes {
  int64_t p, h, w, ho, wo;
  Planes(const TShape& xs, const TShape& ys)
      : p(int64_t{ys[0]} * ys[1]), h(xs[2]), w(xs[3]), ho(ys[2]), wo(ys[3]) {}
};

// The rows (or columns) [lo, hi) of a window starting at `start` of
// `length` cells inside an input of `extent` cells; empty when hi <= lo.
struct Span {
  int64_t lo, hi;
};
inline Span Clip(int64_t start, int64_t length, int64_t extent) {
  return {std::max<int64_t>(start, 0), std::min(start + length, extent)};
}

// Element access: bool through its byte.
template <typename T>
struct Element {
  using Storage = T;
  static T Load(Storage s) { return s; }
  static Storage Store(T v) { return v; }
};
template <>
struct Element<bool> {
  using Storage = uint8_t;
  static bool Load(Storage s) { return s != 0; }
  static Storage Store(bool v) { return v ? 1 : 0; }
};

// Vector rows of float windows: four adjacent output cells at once, each
// lane visiting its window's cells in the scalar order (row by row, left to
// right), so every lane gives the scalar result bit for bit.
struct VectorRow {
  // The first cells [lo, hi) of groups of four adjacent output cells whose
  // windows lie inside the row, with room for the loads below (strides 1
  // and 2); none for other strides.
  int64_t lo = 0, hi = 0;
  VectorRow(const Window& k, int64_t w) {
    if (k.sw != 1 && k.sw != 2) return;
    // Window ow starts at ow * sw - pl >= 0; its last load ends at
    // ow * sw - pl + kw - 1 + (4 - 1) * sw + (sw - 1) < w.
    lo = (k.pl + k.sw - 1) / k.sw;
    const int64_t last = w - k.kw + k.pl - 3 * k.sw - (k.sw - 1);
    hi = last < 0 ? 0 : last / k.sw + 1;
  }
};

// x[0], x[s], x[2s], x[3s] for s = 1 or 2 (reading x[0..3] or x[0..7]).
inline float32x4_t LoadEvery(const float* x, int64_t s) {
  return s == 1 ? vld1q_f32(x) : vld2q_f32(x).val[0];
}

// The maxima of the four windows whose columns start at `first` (+ i * sw)
// over the rows `rows` of `plane`, as the scalar loop finds them.
inline float32x4_t MaxOf4Windows(const float* plane, int64_t w, Span rows, int64_t first,
                                 const Window& k) {
  float32x4_t m = vdupq_n_f32(std::numeric_limits<float>::lowest());
  for (int64_t h = rows.lo; h < rows.hi; ++h) {
    const float* row = plane + h * w + first;
    for (int64_t j = 0; j < k.kw; ++j) {
      const float32x4_t v = LoadEvery(row + j, k.sw);
      m = vbslq_f32(vcgtq_f32(v, m), v, m);
    }
  }
  return m;
}

// The sums of the four windows, from +0 in the scalar order.
inline float32x4_t SumOf4Windows(const float* plane, int64_t w, Span rows, int64_t first,
                                 const Window& k) {
  float32x4_t s = vdupq_n_f32(0.0f);
  for (int64_t h = rows.lo; h < rows.hi; ++h) {
    const float* row = plane + h * w + first;
    for (int64_t j = 0; j < k.kw; ++j) s = vaddq_f32(s, LoadEvery(row + j, k.sw));
  }
  return s;
}

// Maximum of every window; the first maximum in row-major order wins and NaN
// never enters. With `indices`, the flat position in X of each maximum: the
// window's first cell when none beats the type's lowest value, -1 for a
// window without input cells.
template <typename T>
void max_pool_nchw(const typename Element<T>::Storage* x, typename Element<T>::Storage* y,
                   const TShape& xs, const TShape& ys, const std::vector<int>& kernel,
                   const std::vector<int>& strides, const std::vector<int>& pads,
                   int64_t* indices) {
  const Window k(kernel, strides, pads);
  const Planes d(xs, ys);
  if (d.ho <= 0 || d.wo <= 0) return;
  // Float maxima without indices run four cells at a time where they can.
  VectorRow vector(k, d.w);
  if (!std::is_same<T, float>::value || indices != nullptr) vector.hi = 0;
  for (int64_t p = 0; p < d.p; ++p) {
    const auto* plane = x + p * d.h * d.w;
    for (int64_t oh = 0; oh < d.ho; ++oh) {
      const Span rows = Clip(oh * k.sh - k.pt, k.kh, d.h);
      for (int64_t ow = 0; ow < d.wo; ++ow) {
        if constexpr (std::is_same<T, float>::value) {
          if (ow >= vector.lo && ow < vector.hi && ow + 4 <= d.wo) {
            vst1q_f32(y + (p * d.ho + oh) * d.wo + ow,
                      MaxOf4Windows(plane, d.w, rows, ow * k.sw - k.pl, k));
            ow += 3;
            continue;
          }
        }
        const Span cols = Clip(ow * k.sw - k.pl, k.kw, d.w);
        T m = std::numeric_limits<T>::lowest();
        int64_t at = rows.lo < rows.hi && cols.lo < cols.hi ? rows.lo * d.w + cols.lo : -1;
        for (int64_t h = rows.lo; h < rows.hi; ++h) {
          for (int64_t w = cols.lo; w < cols.hi; ++w) {
            const T v = Element<T>::Load(plane[h * d.w + w]);
            if (v > m) {
              m = v;
              at = h * d.w + w;
            }
          }
        }
        const int64_t out = (p * d.ho + oh) * d.wo + ow;
        y[out] = Element<T>::Store(m);
        if (indices != nullptr) indices[out] = at < 0 ? -1 : p * d.h * d.w + at;
      }
    }
  }
}

// cell / d of the average: integers wrap in their type and divide without
// trapping (d <= 0 gives 0); bool divides its OR; floats divide as floats.
template <typename T>
T AverageOf(T cell, int64_t d) {
  if constexpr (std::is_same<T, bool>::value) {
    return d > 0 && (int64_t{cell} / d) != 0;
  } else if constexpr (std::is_floating_point<T>::value) {
    return cell / static_cast<T>(d);
  } else if constexpr (std::is_signed<T>::value) {
    return d > 0 ? static_cast<T>(int64_t{cell} / d) : T(0);
  } else {
    return d > 0 ? static_cast<T>(uint64_t{cell} / static_cast<uint64_t>(d)) : T(0);
  }
}

template <typename T>
T SumStep(T cell, T v) {
  if constexpr (std::is_same<T, bool>::value) {
    return cell || v;
  } else if constexpr (std::is_integral<T>::value) {
    return vrt::WrapAdd(cell, v);
  } else {
    return cell + v;
  }
}

// Average of every window, summed in T inside the output cell. The padded
// window ends at min(start + kernel, extent + top/left pad) on both sides;
// `count_include_pad` divides by that window's size, else by the number of
// input cells in it.
template <typename T>
void avg_pool_nchw(const typename Element<T>::Storage* x, typename Element<T>::Storage* y,
                   const TShape& xs, const TShape& ys, const std::vector<int>& kernel,
                   const std::vector<int>& strides, const std::vector<int>& pads,
                   bool count_include_pad) {
  const Window k(kernel, strides, pads);
  const Planes d(xs, ys);
  std::fill(y, y + int64_t{ys.ProdSize()}, Element<T>::Store(T(0)));
  if (d.ho <= 0 || d.wo <= 0) return;
  const VectorRow vector(k, d.w);
  for (int64_t p = 0; p < d.p; ++p) {
    const auto* plane = x + p * d.h * d.w;
    for (int64_t oh = 0; oh < d.ho; ++oh) {
      const int64_t hs = oh * k.sh - k.pt;
      const int64_t he = std::min(hs + k.kh, d.h + k.pt);
      const int64_t h0 = std::max<int64_t>(hs, 0), h1 = std::min(he, d.h);
      for (int64_t ow = 0; ow < d.wo; ++ow) {
        if constexpr (std::is_same<T, float>::value) {
          // Inside the row, every window is kw wide, padded or not.
          if (ow >= vector.lo && ow < vector.hi && ow + 4 <= d.wo) {
            const int64_t divisor =
                count_include_pad ? (he - hs) * k.kw : std::max<int64_t>(h1 - h0, 0) * k.kw;
            const float32x4_t sum = SumOf4Windows(plane, d.w, {h0, h1}, ow * k.sw - k.pl, k);
            vst1q_f32(y + (p * d.ho + oh) * d.wo + ow,
                      vrt::DivF32x4(sum, vdupq_n_f32(static_cast<float>(divisor))));
            ow += 3;
            continue;
          }
        }
        const int64_t ws = ow * k.sw - k.pl;
        const int64_t we = std::min(ws + k.kw, d.w + k.pl);
        const int64_t w0 = std::max<int64_t>(ws, 0), w1 = std::min(we, d.w);
        const int64_t divisor = count_include_pad
                                    ? (he - hs) * (we - ws)
                                    : std::max<int64_t>(h1 - h0, 0) * std::max<int64_t>(w1 - w0, 0);
        T cell = T(0);
        for (int64_t h = h0; h < h1; ++h) {
          for (int64_t w = w0; w < w1; ++w)
            cell = SumStep(cell, Element<T>::Load(plane[h * d.w + w]));
        }
        y[(p * d.ho + oh) * d.wo + ow] = Element<T>::Store(AverageOf(cell, divisor));
      }
    }
  }
}

// One p-norm cell: terms pow(x, p) in double; a float cell widens, adds and
// rounds back at every step; the result is pow(cell, 1.0 / p).
template <typename T>
T LpAdd(T cell, T x, int p) {
  return static_cast<T>(static_cast<double>(cell) +
                        std::pow(static_cast<double>(x), static_cast<double>(p)));
}
template <typename T>
T LpRoot(T cell, int p) {
  return static_cast<T>(std::pow(static_cast<double>(cell), 1.0 / static_cast<double>(p)));
}

template <typename T>
void lp_pool_nchw(const T* x, T* y, const TShape& xs, const TShape& ys,
                  const std::vector<int>& kernel, const std::vector<int>& strides,
                  const std::vector<int>& pads, int p) {
  const Window k(kernel, strides, pads);
  const Planes d(xs, ys);
  std::fill(y, y + int64_t{ys.ProdSize()}, T(0));
  if (d.ho <= 0 || d.wo <= 0) return;
  for (int64_t j = 0; j < d.p; ++j) {
    const T* plane = x + j * d.h * d.w;
    for (int64_t oh = 0; oh < d.ho; ++oh) {
      const Span rows = Clip(oh * k.sh - k.pt, k.kh, d.h);
      for (int64_t ow = 0; ow < d.wo; ++ow) {
        const Span cols = Clip(ow * k.sw - k.pl, k.kw, d.w);
        T& cell = y[(j * d.ho + oh) * d.wo + ow];
        for (int64_t h = rows.lo; h < rows.hi; ++h) {
          for (int64_t w = cols.lo; w < cols.hi; ++w) cell = LpAdd(cell, plane[h * d.w + w], p);
        }
        cell = LpRoot(cell, p);
      }
    }
  }
}

// NHWC: X [N, H, W, C], Y [N', Ho, Wo, C] (Y's dimension 3 is not read).
template <typename T>
void lp_pool_nhwc(const T* x, T* y, const TShape& xs, const TShape& ys,
                  const std::vector<int>& kernel, const std::vector<int>& strides,
                  const std::vector<int>& pads, int p) {
  const Window k(kernel, strides, pads);
  const int64_t h_in = xs[1], w_in = xs[2], c = xs[3];
  const int64_t images = ys[0], ho = ys[1], wo = ys[2];
  for (int64_t n = 0; n < images; ++n) {
    const T* image = x + n * h_in * w_in * c;
    for (int64_t oh = 0; oh < ho; ++oh) {
      T* row = y + (n * ho + oh) * wo * c;
      std::fill(row, row + wo * c, T(0));
      const Span rows = Clip(oh * k.sh - k.pt, k.kh, h_in);
      for (int64_t ow = 0; ow < wo; ++ow) {
        const Span cols = Clip(ow * k.sw - k.pl, k.kw, w_in);
        T* cells = row + ow * c;
        for (int64_t h = rows.lo; h < rows.hi; ++h) {
          for (int64_t w = cols.lo; w < cols.hi; ++w) {
            const T* src = image + (h * w_in + w) * c;
            for (int64_t ch = 0; ch < c; ++ch) cells[ch] = LpAdd(cells[ch], src[ch], p);
          }
        }
        for (int64_t ch = 0; ch < c; ++ch) cells[ch] = LpRoot(cells[ch], p);
      }
    }
  }
}

// Init's check of the three lists: two entries each, else "kernel_shape,
// strides and pads need 2 entries" under `label`.
inline bool ListsHoldTwo(const char* label, const std::vector<int>& kernel,
                         const std::vector<int>& strides, const std::vector<int>& pads) {
  if (kernel.size() >= 2 && strides.size() >= 2 && pads.size() >= 2) return true;
  VANTO_OP_ERROR(label) << "kernel_shape, strides and pads need 2 entries";
  return false;
}

template <typename T>
struct TypeTag {
  using type = T;
};

// Calls f(TypeTag<T>{}) for the element type `dtype` among the eleven;
// false (nothing called) for any other code.
template <typename F>
bool ForEachElementType(int dtype, F&& f) {
  switch (dtype) {
    case kBool:
      f(TypeTag<bool>{});
      return true;
    case kUint8:
      f(TypeTag<uint8_t>{});
      return true;
    case kInt8:
      f(TypeTag<int8_t>{});
      return true;
    case kUint16:
      f(TypeTag<uint16_t>{});
      return true;
    case kInt16:
      f(TypeTag<int16_t>{});
      return true;
    case kUint32:
      f(TypeTag<uint32_t>{});
      return true;
    case kInt32:
      f(TypeTag<int32_t>{});
      return true;
    case kUint64:
      f(TypeTag<uint64_t>{});
      return true;
    case kInt64:
      f(TypeTag<int64_t>{});
      return true;
    case kFloat32:
      f(TypeTag<float>{});
      return true;
    case kFloat64:
      f(TypeTag<double>{});
      return true;
    default:
      return false;
  }
}

// Runs kernel(TypeTag<T>{}, x elements, y elements) for X's element type
// (element storage as Element<T>::Storage). An element type outside the
// eleven: "Unknown type enum <code>" and -1, nothing written.
template <typename Kernel>
int RunKernel(const NDArray& x, NDArray& y, Kernel&& kernel) {
  int rc = 0;
  const bool known = ForEachElementType(x.dtype(), [&](auto tag) {
    using S = typename Element<typename decltype(tag)::type>::Storage;
    const S* in = static_cast<const S*>(x.RawData());
    S* out = static_cast<S*>(y.RawData());
    if (in == nullptr || out == nullptr) {
      rc = -1;
      return;
    }
    kernel(tag, in, out);
  });
  if (!known) {
    LogUnknownType(x.dtype());
    return -1;
  }
  return rc;
}

// The shape checks of MaxPool and AveragePool after the count checks: X and
// Y of rank 4 ("Input should be 4 dimensions"), Y of X's type with X's
// plane count and an index output (when given) at least as large as Y
// ("output shape or dtype does not match input"). Records under "Pooling".
inline bool ShapesMatch(const NDArray& x, const NDArray& y, const NDArray* index) {
  const TShape& xs = x.Shape();
  const TShape& ys = y.Shape();
  if (xs.ndim() != 4 || ys.ndim() != 4) {
    VANTO_OP_ERROR("Pooling") << "Input should be 4 dimensions";
    return false;
  }
  if (x.dtype() != y.dtype() || uint64_t{ys[0]} * ys[1] != uint64_t{xs[0]} * xs[1] ||
      (index != nullptr && index->Shape().ProdSize() < ys.ProdSize())) {
    VANTO_OP_ERROR("Pooling") << "output shape or dtype does not match input";
    return false;
  }
  return true;
}

}  // namespace pool
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_POOL_H_
