// Row-block searches of the march "R31": how many output rows one block of
// work may hold so that its on-chip footprint fits a budget.
//
// Footprints are counted in cost units: ceil(bytes / granule) x units per
// granule. Byte counts and input row spans are computed in 64 bits, so a
// large candidate never wraps into a small footprint.

#include <algorithm>
#include <limits>

#include "isa/gen_r31.h"

namespace qxrt {
namespace isa {
namespace {

constexpr uint64_t kMaxSideUnits = 4096;

struct Cost {
  uint64_t granule;
  uint64_t units;
  // Cost units of bytes; a negative byte count (a wrapped span) costs as
  // much as anything can.
  uint64_t operator()(int64_t bytes) const {
    if (bytes < 0) return std::numeric_limits<uint32_t>::max();
    const uint64_t b = static_cast<uint64_t>(bytes);
    return (b / granule + (b % granule != 0)) * units;
  }
};

// a x b x c... in 64 bits, saturating (operands are at most 2^32).
int64_t Product(std::initializer_list<int64_t> factors) {
  int64_t result = 1;
  for (const int64_t f : factors) {
    if (f < 0) return -1;
    if (f != 0 && result > std::numeric_limits<int64_t>::max() / f) {
      return std::numeric_limits<int64_t>::max();
    }
    result *= f;
  }
  return result;
}

// The last input row of candidate m: ceil((m - 1) x step / 2^shift), step
// signed.
int64_t LastInputRow(int64_t m, uint32_t step, uint32_t shift) {
  const __int128 p = static_cast<__int128>(m - 1) * static_cast<int32_t>(step);
  const __int128 scale = static_cast<__int128>(1) << std::min<uint32_t>(shift, 62);
  const __int128 q = (p >= 0 ? p + scale - 1 : p) / scale;
  return static_cast<int64_t>(q);
}

// Input rows of a block: q + 4 rounded up to a multiple of g (toward zero
// for a negative sum).
int64_t InputRows(int64_t q, int64_t g) {
  int64_t w = q + 4;
  if (w >= 0) w += g - 1;
  return (w / g) * g;
}

uint32_t Clamp32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

}  // namespace
}  // namespace isa
}  // namespace qxrt

using namespace qxrt::isa;  // NOLINT: the file's own namespace

extern "C" {

uint32_t qxrtInternalSearchResizeRowsPerBlock(uint32_t* footprint, uint32_t step, uint32_t out_rows,
                                              uint32_t out_width, uint32_t in_rows,
                                              uint32_t in_width, uint32_t element_bytes,
                                              uint32_t /*unused*/, uint32_t budget,
                                              uint32_t granule) {
  const R31Constants c = R31ConstantsForConfiguredMarch();
  const Cost cost{c.granule_bytes, c.granule_units};
  const int64_t g = granule == 0 ? 1 : granule;
  int64_t top = (int64_t{out_rows} - 1 + g) / g * g;
  int64_t lo = 0;
  uint64_t found = 0;
  bool after_failure = false;
  while (lo < top) {
    const int64_t t = after_failure ? (((lo + top) >> 1) + 1) & ~int64_t{1} : (lo + top + 1) >> 1;
    int64_t q = LastInputRow(t, step, 16);
    if (q >= int64_t{in_rows}) q = int64_t{in_rows} - 1;
    const int64_t rows = InputRows(q, g);
    const int64_t row_bytes = Product({in_width, element_bytes});
    const uint64_t in = row_bytes == 0 ? c.granule_units : cost(Product({row_bytes, rows}));
    const uint64_t out = cost(Product({(t + g - 1) / g, out_width, element_bytes, g}));
    if (in <= kMaxSideUnits && out <= kMaxSideUnits && in + out <= budget) {
      lo = t;
      found = in;
      after_failure = false;
    } else {
      top = t - 1;
      after_failure = true;
    }
  }
  if (footprint != nullptr) *footprint = Clamp32(found);
  return Clamp32(static_cast<uint64_t>(lo / g * g));
}

uint32_t qxrtInternalSearchRowsPerBlockWithPlanes(
    uint32_t* footprint, uint32_t step, uint32_t out_rows, uint32_t out_width, uint32_t shift,
    uint32_t first_row, uint32_t in_width, uint32_t element_bytes, uint32_t plane_mode,
    uint32_t plane_row_bytes, uint32_t budget, uint32_t in_rows, uint32_t granule, uint32_t width_a,
    uint32_t width_b) {
  const R31Constants c = R31ConstantsForConfiguredMarch();
  const Cost cost{c.granule_bytes, c.granule_units};
  const int64_t q_unit = c.q;
  const int64_t g = granule == 0 ? 1 : granule;
  const int64_t planes = plane_mode != 0;
  const int64_t row_end = int64_t{in_rows} + first_row;
  int64_t top = (int64_t{out_rows} - 1 + g) / g * g;
  int64_t lo = 0;
  uint64_t found = 0;
  bool after_failure = false;
  while (lo < top) {
    int64_t m;
    if (after_failure) {
      m = (((lo + top) >> 1) + 1) & ~int64_t{1};
    } else {
      m = planes ? ((lo + top + 3) >> 1) & ~int64_t{1} : (lo + top + 1) >> 1;
    }
    int64_t q = LastInputRow(m, step, shift);
    if (q >= row_end) q = row_end - 1;
    const int64_t rows = InputRows(q, g);
    const int64_t row_bytes = Product({in_width, element_bytes});
    uint64_t in = row_bytes == 0 ? c.granule_units : cost(Product({row_bytes, rows}));
    uint64_t out = cost(Product({(m + g - 1) / g, out_width, element_bytes, g}));
    if (planes) {
      const int64_t s = (int64_t{width_a} + q_unit - 1) / q_unit * q_unit;
      const int64_t mt = (m + g - 1) / g * g;
      in = std::max(in, cost(Product({(int64_t{width_b} + 7) & ~int64_t{7}, s, mt})));
      out =
          std::max(out, cost(Product({(q_unit - 1 + s / 2) / q_unit,
                                      Product({element_bytes, g, q_unit}), (g - 1 + m / 2) / g})));
      const uint64_t y = cost(Product({m >> std::min<uint32_t>(plane_mode, 62), plane_row_bytes}));
      if (plane_mode % 2 != 0) {
        out += y;
      } else {
        in += y;
      }
    }
    if (in <= kMaxSideUnits && out <= kMaxSideUnits && in + out <= budget) {
      lo = m;
      found = in;
      after_failure = false;
    } else {
      after_failure = true;
      if (m < 1 + planes) break;
      top = m - 1 - planes;
    }
  }
  if (footprint != nullptr) *footprint = Clamp32(found);
  return Clamp32(static_cast<uint64_t>(lo / g * g));
}

uint32_t qxrtInternalSearchRoiAlignRowsPerBlock(uint32_t* footprint, uint32_t step,
                                                uint32_t out_rows, uint32_t out_width, uint32_t k1,
                                                uint32_t k2, uint32_t k3, uint8_t even,
                                                uint32_t shift, uint32_t first_row,
                                                uint32_t in_width, uint32_t element_bytes,
                                                uint32_t budget, uint32_t in_rows) {
  // This search always counts in 256 KiB granules of 32 units.
  const Cost cost{262144, 32};
  const uint64_t floor = cost(Product({k1, k2, k3}));
  const int64_t row_end = int64_t{in_rows} + first_row;
  // Input cost of m rows, or 0 when m does not fit.
  auto fits = [&](int64_t m, uint64_t* in_cost) {
    int64_t q = LastInputRow(m, step, shift);
    if (q >= row_end) q = row_end - 1;
    const int64_t rows = even != 0 ? (q + 4 + 1) & ~int64_t{1} : q + 2;
    const uint64_t in = std::max(floor, cost(Product({rows, in_width, element_bytes})));
    const uint64_t out = cost(Product({(m + 1) & ~int64_t{1}, element_bytes, out_width}));
    *in_cost = in;
    return in + out <= budget;
  };
  uint64_t in = 0;
  uint32_t result = 0;
  if (out_rows != 0 && fits(out_rows, &in)) {
    result = out_rows;
  } else if (out_rows != 0) {
    // Even candidates 2, 4, ... below out_rows: the largest that fits.
    int64_t lo = 0;  // index of the largest candidate known to fit (0: none)
    int64_t hi = (int64_t{out_rows} - 1) / 2;
    while (lo < hi) {
      const int64_t mid = (lo + hi + 1) / 2;
      uint64_t mid_in = 0;
      if (fits(2 * mid, &mid_in)) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    result = static_cast<uint32_t>(2 * lo);
    if (result != 0) fits(result, &in);
  }
  if (footprint != nullptr) *footprint = result != 0 ? Clamp32(in) : 0;
  return result;
}

}  // extern "C"
