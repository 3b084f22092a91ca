// The few ARM behaviours the runtime relies on, written out so that the
// result on any host is the one the board gives.
//
//  * Float to integer conversion saturates and maps NaN to 0 (FCVTZS/FCVTZU).
//  * Integer division never traps: x / 0 is 0 and INT_MIN / -1 is INT_MIN
//    (SDIV/UDIV); the remainder follows as x - (x / y) * y, so x % 0 is x.
//  * Signed arithmetic that may overflow wraps around, computed in the
//    unsigned type of the same width.
#ifndef VRT_ARM_SEMANTICS_H_
#define VRT_ARM_SEMANTICS_H_

#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace vrt {

// Converts a floating-point value to an integer type, rounding toward zero,
// saturating at the type's limits, NaN giving 0.
template <typename Int, typename Float>
constexpr Int SaturatingCast(Float value) {
  static_assert(std::is_integral<Int>::value, "integer target expected");
  static_assert(std::is_floating_point<Float>::value, "floating-point source expected");
  if (value != value) return 0;  // NaN
  // The limits as Float: max() may round up to 2^n, which is still "too big".
  constexpr Float kMin = static_cast<Float>(std::numeric_limits<Int>::min());
  constexpr Float kMaxPlusOne =
      static_cast<Float>(std::numeric_limits<Int>::max() / 2 + 1) * static_cast<Float>(2);
  if (value <= kMin) return std::numeric_limits<Int>::min();
  if (value >= kMaxPlusOne) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

// Rounds to nearest, ties to even (the ARM FCVTNS form), then saturates.
template <typename Int, typename Float>
inline Int SaturatingRoundCast(Float value) {
  return SaturatingCast<Int>(std::nearbyint(value));
}

// Integer division with the ARM results for the cases C++ leaves undefined.
template <typename Int>
constexpr Int DivNoTrap(Int a, Int b) {
  static_assert(std::is_integral<Int>::value, "integer type expected");
  if (b == 0) return 0;
  if constexpr (std::is_signed<Int>::value) {
    if (a == std::numeric_limits<Int>::min() && b == -1) return a;
  }
  return static_cast<Int>(a / b);
}

// Two's-complement wrap-around arithmetic for any integer type.
template <typename Int>
constexpr Int WrapAdd(Int a, Int b) {
  using U = std::make_unsigned_t<Int>;
  return static_cast<Int>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}

template <typename Int>
constexpr Int WrapSub(Int a, Int b) {
  using U = std::make_unsigned_t<Int>;
  return static_cast<Int>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
}

template <typename Int>
constexpr Int WrapMul(Int a, Int b) {
  // Promote to at least unsigned int so that narrow types do not multiply as
  // (signed) int and overflow there.
  using U = std::common_type_t<std::make_unsigned_t<Int>, unsigned int>;
  return static_cast<Int>(static_cast<U>(static_cast<U>(a) * static_cast<U>(b)));
}

template <typename Int>
constexpr Int WrapNeg(Int a) {
  return WrapSub(Int{0}, a);
}

// The remainder that goes with DivNoTrap: a % 0 is a.
template <typename Int>
constexpr Int RemNoTrap(Int a, Int b) {
  return WrapSub(a, WrapMul(DivNoTrap(a, b), b));
}

// The kernel thread id of the calling thread.
inline pid_t GetTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace vrt

#endif  // VRT_ARM_SEMANTICS_H_
