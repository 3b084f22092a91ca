// Kernels of the ElementWiseBinaryBroadcast operator: broadcast shape rules,
// element functions, the N-dimensional broadcast loop and the drivers.
//
// Shapes broadcast right-aligned: facing extents must be equal or one of them
// 1 (missing leading dimensions count as 1). A shape of zero dimensions is a
// scalar; (1) is not one.
//
// Element types are named by their C++ type; bool elements are handled as
// bytes (storage_t<bool> is uint8_t) so that a stored byte other than 0 or 1
// is never loaded as a C++ bool. For such bytes arithmetic goes by truthiness
// (non-zero is true) and the order, maximum, minimum and comparisons by the
// raw byte.
//
// Integer arithmetic wraps modulo 2^w and never traps: x / 0 is 0 and the
// most negative value divided by -1 is itself. Maximum and minimum are
// exactly (x < y) ? y : x and (y < x) ? y : x, so NaN and signed zeros follow
// the operand order and the chosen operand is copied bit for bit.
#ifndef SRC_LAYER_ELEMENTWISE_BINARY_BROADCAST_KERNELS_H_
#define SRC_LAYER_ELEMENTWISE_BINARY_BROADCAST_KERNELS_H_

#include <stdint.h>

#include <cmath>
#include <type_traits>

#include "layer/elementwise_runs.h"
#include "tensor/tshape.h"
#include "vantolog/logging.h"
#include "vrt/arm_semantics.h"

namespace vanto {
namespace dnn {
namespace elemwise_binary_broadcast {

// ---- Element types ----------------------------------------------------------

template <typename T>
struct Storage {
  using type = T;
};
template <>
struct Storage<bool> {
  using type = uint8_t;
};
// How elements of type T are held in memory.
template <typename T>
using storage_t = typename Storage<T>::type;

// ---- Shape rules ------------------------------------------------------------

// The broadcast shape of x_shape and y_shape into *out_shape (which may be
// &x_shape): 0, or -1 after a "VR:ERROR" record, *out_shape unchanged.
int CalBroadCastShape(const TShape& x_shape, const TShape& y_shape, TShape* out_shape);

// The groups of a broadcast in fixed arrays: the first five groups of x, y
// and out, padded with 1s.
struct CompactShapes {
  uint32_t x[5] = {1, 1, 1, 1, 1};
  uint32_t y[5] = {1, 1, 1, 1, 1};
  uint32_t out[5] = {1, 1, 1, 1, 1};
};

// Groups the dimensions of the operand shapes and their broadcast shape
// `out_shape` that broadcast alike, neighbours together, into *c and
// returns the number of groups k (the arrays hold the first five). For
// k > 5 a warning is logged.
inline uint32_t CompactBroadcast(const TShape& x_shape, const TShape& y_shape,
                                 const TShape& out_shape, CompactShapes* c) {
  const uint32_t on = out_shape.ndim();
  const uint32_t xn = x_shape.ndim();
  const uint32_t yn = y_shape.ndim();
  // Extent of `s` (n dimensions) facing output dimension j; 1 where absent.
  auto facing = [on](const TShape& s, uint32_t n, uint32_t j) -> uint32_t {
    return j + n >= on ? s[j + n - on] : 1u;
  };
  uint32_t px = 1, py = 1, po = 1, k = 0;
  auto close = [&](uint32_t next_x, uint32_t next_y) {
    if (k < 5) {
      c->x[k] = px;
      c->y[k] = py;
      c->out[k] = po;
    }
    ++k;
    px = next_x;
    py = next_y;
    po = 1;
  };
  for (uint32_t j = 0; j < on; ++j) {
    const uint32_t e = out_shape[j];
    const uint32_t f = facing(x_shape, xn, j);
    const uint32_t g = facing(y_shape, yn, j);
    if ((px == py && f == g) || px * f <= 1 || py * g <= 1) {
      px *= f;
      py *= g;
    } else {
      close(f, g);
    }
    po *= e;
  }
  if (px > 1 || py > 1) close(1, 1);
  if (k > 5) {
    VANTO_LOG(LS_WARNING) << "Too many broadcast dimensions with operands " << x_shape << " "
                          << y_shape;
  }
  return k;
}

// Rewrites the operand shapes and their broadcast shape `out_shape` as k
// groups of neighbouring dimensions that broadcast alike, and returns k.
// For k <= 5 the three outputs get D extents (D = 2 for k <= 2, 4 for k 3
// or 4, 5 for k 5), groups first and padding 1s after. For k > 5 a warning
// is logged and the outputs are not to be used. Equal operand shapes return
// 0 with the outputs untouched.
inline uint32_t BinaryBroadcastShapeCompact(const TShape& x_shape, const TShape& y_shape,
                                            const TShape& out_shape, TShape* compact_x,
                                            TShape* compact_y, TShape* compact_out) {
  if (x_shape == y_shape) return 0;
  CompactShapes c;
  const uint32_t k = CompactBroadcast(x_shape, y_shape, out_shape, &c);
  if (k > 5) return k;
  const uint32_t d = k <= 2 ? 2 : k <= 4 ? 4 : 5;
  compact_x->Assign(c.x, c.x + d);
  compact_y->Assign(c.y, c.y + d);
  compact_out->Assign(c.out, c.out + d);
  return k;
}

// The coordinates of the row-major flat `index` over the first `ndim`
// extents of `shape`, dimension d at position d.
inline TShape unravel(uint32_t index, const TShape& shape, uint32_t ndim) {
  TShape coords(ndim);
  for (uint32_t d = ndim; d-- > 0;) {
    coords[d] = index % shape[d];
    index /= shape[d];
  }
  return coords;
}

// ---- Element functions --------------------------------------------------------
// Each takes the first operand x, then y, and returns a value of the operand
// element type.

template <typename T>
struct binary_op_plus {
  storage_t<T> operator()(storage_t<T> x, storage_t<T> y) const {
    if constexpr (std::is_same_v<T, bool>) {
      return (x != 0) | (y != 0);
    } else if constexpr (std::is_integral_v<T>) {
      return vrt::WrapAdd(x, y);
    } else {
      return x + y;
    }
  }
};

template <typename T>
struct binary_op_minus {
  storage_t<T> operator()(storage_t<T> x, storage_t<T> y) const {
    if constexpr (std::is_same_v<T, bool>) {
      return (x != 0) != (y != 0);
    } else if constexpr (std::is_integral_v<T>) {
      return vrt::WrapSub(x, y);
    } else {
      return x - y;
    }
  }
};

template <typename T>
struct binary_op_multiplies {
  storage_t<T> operator()(storage_t<T> x, storage_t<T> y) const {
    if constexpr (std::is_same_v<T, bool>) {
      return (x != 0) & (y != 0);
    } else if constexpr (std::is_integral_v<T>) {
      return vrt::WrapMul(x, y);
    } else {
      return x * y;
    }
  }
};

template <typename T>
struct binary_op_divides {
  storage_t<T> operator()(storage_t<T> x, storage_t<T> y) const {
    if constexpr (std::is_same_v<T, bool>) {
      return (x != 0) & (y != 0);  // a false divisor gives false
    } else if constexpr (std::is_integral_v<T>) {
      return vrt::DivNoTrap(x, y);
    } else {
      return x / y;
    }
  }
};

template <typename T>
struct binary_op_max {
  storage_t<T> operator()(storage_t<T> x, storage_t<T> y) const { return (x < y) ? y : x; }
};

template <typename T>
struct binary_op_min {
  storage_t<T> operator()(storage_t<T> x, storage_t<T> y) const { return (y < x) ? y : x; }
};

template <typename T>
struct binary_op_equal {
  storage_t<T> operator()(storage_t<T> x, storage_t<T> y) const { return x == y ? 1 : 0; }
};

template <typename T>
struct binary_op_less {
  storage_t<T> operator()(storage_t<T> x, storage_t<T> y) const { return x < y ? 1 : 0; }
};

template <typename T>
struct binary_op_lessorequal {
  storage_t<T> operator()(storage_t<T> x, storage_t<T> y) const { return x <= y ? 1 : 0; }
};

// x to the power y: the C library's pow in double precision (powf for
// float). Integer results are converted toward zero with saturation, NaN
// giving 0; 8- and 16-bit types convert to 32 bits of their signedness first
// and keep the low bits. bool: true unless the power is 0.
template <typename T>
struct binary_op_pow {
  storage_t<T> operator()(storage_t<T> x, storage_t<T> y) const {
    if constexpr (std::is_same_v<T, float>) {
      return std::pow(x, y);
    } else if constexpr (std::is_same_v<T, double>) {
      return std::pow(x, y);
    } else {
      const double p = std::pow(static_cast<double>(x), static_cast<double>(y));
      if constexpr (std::is_same_v<T, bool>) {
        return p != 0.0 ? 1 : 0;
      } else if constexpr (sizeof(T) < sizeof(int32_t)) {
        using Wide = std::conditional_t<std::is_signed_v<T>, int32_t, uint32_t>;
        return static_cast<T>(vrt::SaturatingCast<Wide>(p));
      } else {
        return vrt::SaturatingCast<T>(p);
      }
    }
  }
};

// ---- Broadcast loop -----------------------------------------------------------

// A function's value stored as the result element type R: unchanged for the
// operand type, 0 or 1 for a bool result of another operand type.
template <typename T, typename R>
inline storage_t<R> ToResult(storage_t<T> v) {
  if constexpr (std::is_same_v<T, R>) {
    return v;
  } else {
    static_assert(std::is_same_v<R, bool>, "only comparisons change the element type");
    return v != 0 ? 1 : 0;
  }
}

// Writes out[i] = f(x[offset_x(i)], y[offset_y(i)]) for i < N over the n
// compacted extents (n 2, 4 or 5) of x, y and out. The offsets are those of
// unravel(i, out, n): sum over j of c_j * (product of the operand's later
// extents), c_j counted only where the operand's extent is above 1. The
// multi-index is walked incrementally, one innermost row at a time.
template <typename F, typename T, typename R>
void BroadcastComputer(const storage_t<T>* x, const storage_t<T>* y, storage_t<R>* out, uint32_t N,
                       const uint32_t* x_shape, const uint32_t* y_shape, const uint32_t* out_shape,
                       uint32_t n) {
  if (N == 0 || n == 0) return;
  uint32_t sx[5], sy[5], coord[5] = {0, 0, 0, 0, 0};
  uint32_t stride_x = 1, stride_y = 1;
  for (uint32_t j = n; j-- > 0;) {
    sx[j] = x_shape[j] > 1 ? stride_x : 0;
    sy[j] = y_shape[j] > 1 ? stride_y : 0;
    stride_x *= x_shape[j];
    stride_y *= y_shape[j];
  }
  const F f{};
  const uint32_t row = out_shape[n - 1];
  const uint32_t step_x = sx[n - 1], step_y = sy[n - 1];
  for (uint32_t i = 0; i < N;) {
    uint32_t ox = 0, oy = 0;
    for (uint32_t j = 0; j + 1 < n; ++j) {
      ox += coord[j] * sx[j];
      oy += coord[j] * sy[j];
    }
    const storage_t<T>* xr = x + ox;
    const storage_t<T>* yr = y + oy;
    storage_t<R>* o = out + i;
    const uint32_t len = row < N - i ? row : N - i;
    if (step_x != 0 && step_y != 0) {
      for (uint32_t k = 0; k < len; ++k) o[k] = ToResult<T, R>(f(xr[k], yr[k]));
    } else if (step_x != 0) {
      const storage_t<T> yv = yr[0];
      for (uint32_t k = 0; k < len; ++k) o[k] = ToResult<T, R>(f(xr[k], yv));
    } else if (step_y != 0) {
      const storage_t<T> xv = xr[0];
      for (uint32_t k = 0; k < len; ++k) o[k] = ToResult<T, R>(f(xv, yr[k]));
    } else {
      const storage_t<R> v = ToResult<T, R>(f(xr[0], yr[0]));
      for (uint32_t k = 0; k < len; ++k) o[k] = v;
    }
    if (len == 0) break;  // a zero innermost extent: nothing to write
    i += len;
    for (uint32_t j = n - 1; j-- > 0;) {
      if (++coord[j] < out_shape[j]) break;
      coord[j] = 0;
    }
  }
}

// The same over shapes given as TShapes (each of at least n extents).
template <typename F, typename T, typename R>
void BroadcastComputer(const storage_t<T>* x, const storage_t<T>* y, storage_t<R>* out, uint32_t N,
                       const TShape& x_shape, const TShape& y_shape, const TShape& out_shape,
                       uint32_t n) {
  BroadcastComputer<F, T, R>(x, y, out, N, x_shape.begin(), y_shape.begin(), out_shape.begin(), n);
}

// ---- Drivers --------------------------------------------------------------------

namespace internal {

// The common steps of ComputerHelper (with_scalar_x) and ComputerPow.
template <typename F, typename T, typename R, bool with_scalar_x>
int Drive(const TShape& x_shape, const storage_t<T>* x, const TShape& y_shape,
          const storage_t<T>* y, const TShape& out_shape, storage_t<R>* out) {
  const uint32_t N = out_shape.ProdSize();
  const F f{};
  // Contiguous runs: written so that the compiler vectorises them (an output
  // may coincide with an input, element for element).
  if (with_scalar_x && x_shape.ndim() == 0) {
    const storage_t<T> xv = x[0];
    runs::Map(y, out, N, [&](storage_t<T> v) { return ToResult<T, R>(f(xv, v)); });
    return 0;
  }
  if (y_shape.ndim() == 0) {
    const storage_t<T> yv = y[0];
    runs::Map(x, out, N, [&](storage_t<T> v) { return ToResult<T, R>(f(v, yv)); });
    return 0;
  }
  if (x_shape == y_shape) {
    runs::Zip(x, y, out, N,
              [&](storage_t<T> a, storage_t<T> b) { return ToResult<T, R>(f(a, b)); });
    return 0;
  }
  CompactShapes c;
  const uint32_t k = CompactBroadcast(x_shape, y_shape, out_shape, &c);
  if (k > 5) {
    VANTO_LOG(LS_WARNING) << "NDim too large ";
    return -1;
  }
  const uint32_t n = k <= 2 ? 2 : k <= 4 ? 4 : 5;
  BroadcastComputer<F, T, R>(x, y, out, N, c.x, c.y, c.out, n);
  return 0;
}

}  // namespace internal

// out = f(x, y) under broadcasting, f an element function of operand type T
// and R the result type (T, or bool for the comparisons). out_shape must be
// the broadcast shape of the operands (CalBroadCastShape) and every array as
// large as its shape. 0, or -1 (nothing written) when the broadcast needs
// more than five merged dimensions. May throw std::bad_alloc before writing.
template <typename F, typename T, typename R>
int ComputerHelper(const TShape& x_shape, const storage_t<T>* x, const TShape& y_shape,
                   const storage_t<T>* y, const TShape& out_shape, storage_t<R>* out) {
  return internal::Drive<F, T, R, true>(x_shape, x, y_shape, y, out_shape, out);
}

// out = x to the power y (binary_op_pow), with ComputerHelper's contract; a
// scalar base takes the general broadcast.
template <typename T>
int ComputerPow(const TShape& x_shape, const storage_t<T>* x, const TShape& y_shape,
                const storage_t<T>* y, const TShape& out_shape, storage_t<T>* out) {
  return internal::Drive<binary_op_pow<T>, T, T, false>(x_shape, x, y_shape, y, out_shape, out);
}

// The float32 power (powf in every path).
int ComputerPow_f32(const TShape& x_shape, const float* x, const TShape& y_shape, const float* y,
                    const TShape& out_shape, float* out);

}  // namespace elemwise_binary_broadcast
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_ELEMENTWISE_BINARY_BROADCAST_KERNELS_H_
