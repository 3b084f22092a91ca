/*
 * Tests the four quantisation entry points. Single-element cases check flooring, half-up rounding
 * and saturation. Further cases cover the order and reporting of the checks in Check, and in-place
 * use at equal, wider and narrower output widths. A randomised reference written from the rules
 * then covers every integer type, at varied offsets and channel counts, so both vector lanes and
 * scalar tails run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "layout/layout.h"
#include "layout/layout_test_util.h"
#include "support/capture.h"

namespace {

using layout_test::Reports;
using vrt_testing::CaptureStderr;

// Channels come last: Check multiplies the first three extents into rows, and each shift or scale
// belongs to one channel.
qxrt_dimension_t Dims(uint32_t n, uint32_t h, uint32_t w, uint32_t c) { return {n, h, w, c}; }

template <typename T>
T QuantizeShift1(float x, uint8_t s) {
  T out{};
  // Picks the element type from the width and signedness of T.
  const qxrt_element_type_t type =
      sizeof(T) == 1   ? (std::is_signed<T>::value ? QXRT_ELEMENT_INT8 : QXRT_ELEMENT_UINT8)
      : sizeof(T) == 2 ? (std::is_signed<T>::value ? QXRT_ELEMENT_INT16 : QXRT_ELEMENT_UINT16)
      : sizeof(T) == 4 ? (std::is_signed<T>::value ? QXRT_ELEMENT_INT32 : QXRT_ELEMENT_UINT32)
                       : (std::is_signed<T>::value ? QXRT_ELEMENT_INT64 : QXRT_ELEMENT_UINT64);
  // A single element with one channel, so only the scalar path runs.
  EXPECT_EQ(qxrtQuantize(&out, type, Dims(1, 1, 1, 1), &s, &x), qxrtSuccess);
  return out;
}

TEST(Quantize, RoundingAndSaturation) {
  // Floor, not truncation: -0.5 goes to -1.
  EXPECT_EQ(QuantizeShift1<int8_t>(-0.5f, 0), -1);
  // 1.75 * 2 = 3.5, floored to 3.
  EXPECT_EQ(QuantizeShift1<int8_t>(1.75f, 1), 3);
  // 200 saturates to the int8 maximum.
  EXPECT_EQ(QuantizeShift1<int8_t>(200.0f, 0), 127);
  // Negatives saturate to 0 for unsigned types.
  EXPECT_EQ(QuantizeShift1<uint8_t>(-3.0f, 0), 0);
  EXPECT_EQ(QuantizeShift1<int16_t>(std::nanf(""), 0), 0);
  EXPECT_EQ(QuantizeShift1<int16_t>(std::numeric_limits<float>::infinity(), 0), 32767);
  // uint64 goes through int64, so its top is INT64_MAX.
  EXPECT_EQ(QuantizeShift1<uint64_t>(1e30f, 0), uint64_t(INT64_MAX));
  EXPECT_EQ(QuantizeShift1<uint64_t>(-1.0f, 0), 0u);
  EXPECT_EQ(QuantizeShift1<int64_t>(-1e30f, 0), INT64_MIN);
  // uint32 has no lanes; the scalar Saturate clamps the int64 value to UINT32_MAX.
  EXPECT_EQ(QuantizeShift1<uint32_t>(5e9f, 0), UINT32_MAX);
  // Shifts beyond 31 use the exact power of two.
  EXPECT_EQ(QuantizeShift1<int64_t>(1.0f, 40), int64_t(1) << 40);
  // 2^200 is infinite as a float, so the product saturates to INT32_MAX.
  EXPECT_EQ(QuantizeShift1<int32_t>(1.0f, 200), INT32_MAX);
}

TEST(QuantizeByScale, HalvesRoundUp) {
  const float in[3] = {2.5f, -2.5f, 0.49f};
  const float k[1] = {1.0f};
  int8_t out[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(qxrtQuantizeByScale(&out[i], QXRT_ELEMENT_INT8, Dims(1, 1, 1, 1), k, &in[i]),
              qxrtSuccess);
  }
  // 2.5 / 1 + 0.5 = 3.0 floors to 3.
  EXPECT_EQ(out[0], 3);
  // -2.5 + 0.5 = -2.0 floors to -2, so halves round toward plus infinity.
  EXPECT_EQ(out[1], -2);
  // 0.49 + 0.5 = 0.99 floors to 0.
  EXPECT_EQ(out[2], 0);
}

TEST(QuantizeByScale, TinyScalesAreRefused) {
  // Each bad scale lies within ±2^-23 or is NaN; NaN fails both comparisons in Check.
  for (float bad : {1e-8f, -1e-8f, 0.0f, std::nanf("")}) {
    const float scales[4] = {1.0f, 2.0f, bad, 1.0f};
    const float in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int16_t out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // The scale check comes before the element type check, so FLOAT32 also fails with a numeric
    // overflow.
    for (qxrt_element_type_t type : {QXRT_ELEMENT_INT16, QXRT_ELEMENT_FLOAT32}) {
      const std::string err = CaptureStderr([&] {
        EXPECT_EQ(qxrtQuantizeByScale(out, type, Dims(2, 1, 1, 4), scales, in),
                  qxrtErrorNumericOverflow);
      });
      EXPECT_EQ(Reports(err, "qxrtErrorNumericOverflow"), 1);
    }
    // Refused calls leave the output untouched.
    for (int16_t v : out) EXPECT_EQ(v, 9);
  }
}

TEST(Unquantize, ShiftsAndScales) {
  const uint8_t s5 = 5, s1 = 1, s0 = 0;
  int32_t q32[2] = {0, 96};
  float out[2];
  ASSERT_EQ(qxrtUnquantize(out, QXRT_ELEMENT_INT32, Dims(2, 1, 1, 1), &s5, q32), qxrtSuccess);
  EXPECT_EQ(out[0], 0.0f);
  // 96 * 2^-5 = 3.
  EXPECT_EQ(out[1], 3.0f);
  const int8_t q8 = -3;
  ASSERT_EQ(qxrtUnquantize(out, QXRT_ELEMENT_INT8, Dims(1, 1, 1, 1), &s1, &q8), qxrtSuccess);
  // -3 * 2^-1 = -1.5.
  EXPECT_EQ(out[0], -1.5f);
  const int64_t big = (int64_t(1) << 62) + (int64_t(1) << 38) + 1;
  ASSERT_EQ(qxrtUnquantize(out, QXRT_ELEMENT_INT64, Dims(1, 1, 1, 1), &s0, &big), qxrtSuccess);
  // The +1 is lost in the double. Then 2^38 is exactly half the float spacing of 2^39 at 2^62, and
  // the tie rounds down to 2^62.
  EXPECT_EQ(out[0], std::ldexp(1.0f, 62));  // through double: the tie rounds to even
  const float one = 1.0f;
  ASSERT_EQ(qxrtUnquantizeByScale(out, QXRT_ELEMENT_INT64, Dims(1, 1, 1, 1), &one, &big),
            qxrtSuccess);
  // The +1 sits above the halfway point, so the direct conversion rounds up by 2^39.
  EXPECT_EQ(out[0], std::ldexp(1.0f, 62) + std::ldexp(1.0f, 39));  // straight to float
  const uint8_t s40 = 40;
  const int32_t q = 3;
  ASSERT_EQ(qxrtUnquantize(out, QXRT_ELEMENT_INT32, Dims(1, 1, 1, 1), &s40, &q), qxrtSuccess);
  // A shift above 31 uses the exact scalar ldexp path.
  EXPECT_EQ(out[0], std::ldexp(3.0f, -40));
}

TEST(Quantize, OneParameterPerChannel) {
  const float in[6] = {1, 1, 1, 1, 1, 1};
  const uint8_t shifts[3] = {0, 1, 2};
  int32_t out[6];
  ASSERT_EQ(qxrtQuantize(out, QXRT_ELEMENT_INT32, Dims(2, 1, 1, 3), shifts, in), qxrtSuccess);
  // Shifts 0, 1 and 2 apply per channel and repeat on the second row.
  EXPECT_EQ(std::vector<int32_t>(out, out + 6), (std::vector<int32_t>{1, 2, 4, 1, 2, 4}));
}

TEST(Quantize, InPlace) {
  std::vector<float> values(19);
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 1.37f - 11.0f;
  // 19 channels give two 8-wide lane steps and a 3-channel scalar tail.
  const uint8_t shifts[19] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 3};
  {
    std::vector<int32_t> sep(19);
    ASSERT_EQ(
        qxrtQuantize(sep.data(), QXRT_ELEMENT_INT32, Dims(1, 1, 1, 19), shifts, values.data()),
        qxrtSuccess);
    std::vector<float> buf = values;
    // int32 is as wide as float, so sharing the starting address is allowed and the result matches
    // the separate one.
    ASSERT_EQ(qxrtQuantize(buf.data(), QXRT_ELEMENT_INT32, Dims(1, 1, 1, 19), shifts, buf.data()),
              qxrtSuccess);
    EXPECT_EQ(memcmp(buf.data(), sep.data(), 19 * 4), 0);
  }
  {
    std::vector<int64_t> sep(19);
    ASSERT_EQ(
        qxrtQuantize(sep.data(), QXRT_ELEMENT_INT64, Dims(1, 1, 1, 19), shifts, values.data()),
        qxrtSuccess);
    std::vector<int64_t> buf(19);
    memcpy(buf.data(), values.data(), 19 * 4);
    // int64 outputs are wider than their inputs; QuantizeRows walks this case backwards so that no
    // float is overwritten before it is read.
    ASSERT_EQ(qxrtQuantize(buf.data(), QXRT_ELEMENT_INT64, Dims(1, 1, 1, 19), shifts,
                           reinterpret_cast<const float*>(buf.data())),
              qxrtSuccess);
    EXPECT_EQ(buf, sep);
    // And back in place.
    std::vector<float> back(19);
    ASSERT_EQ(
        qxrtUnquantize(back.data(), QXRT_ELEMENT_INT64, Dims(1, 1, 1, 19), shifts, sep.data()),
        qxrtSuccess);
    // Back to float the outputs are narrower: the scalar loop copies each 64-bit code out before
    // writing the float that overlays it.
    ASSERT_EQ(qxrtUnquantize(reinterpret_cast<float*>(buf.data()), QXRT_ELEMENT_INT64,
                             Dims(1, 1, 1, 19), shifts, buf.data()),
              qxrtSuccess);
    EXPECT_EQ(memcmp(buf.data(), back.data(), 19 * 4), 0);
  }
  {
    std::vector<float> buf = values;
    const std::vector<float> before = buf;
    const std::string err = CaptureStderr([&] {
      // int8 is narrower than 4 bytes, so any overlap is refused, even at the same address. The
      // message has no same-address clause and the code is returned unreported.
      EXPECT_EQ(qxrtQuantize(buf.data(), QXRT_ELEMENT_INT8, Dims(1, 1, 1, 19), shifts, buf.data()),
                qxrtErrorInvalidAddress);
    });
    EXPECT_NE(err.find("int8_data and from_float_data must be non-overlapped\n"), std::string::npos)
        << err;
    EXPECT_EQ(Reports(err, "qxrtErrorInvalidAddress"), 0);
    EXPECT_EQ(buf, before);
  }
  {
    std::vector<int32_t> buf(24, 5);
    const uint8_t s = 0;
    const std::string err = CaptureStderr([&] {
      // The output starts 16 bytes into the input, so the ranges overlap at different addresses.
      // For unquantisation this wide case is reported.
      EXPECT_EQ(qxrtUnquantize(reinterpret_cast<float*>(buf.data() + 4), QXRT_ELEMENT_INT32,
                               Dims(1, 1, 1, 8), &s, buf.data()),
                qxrtErrorInvalidAddress);
    });
    EXPECT_NE(err.find("int32_data and to_float_data must be non-overlapped or have identical "
                       "starting address\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(Reports(err, "qxrtErrorInvalidAddress"), 1);
  }
}

TEST(Quantize, TypesNullsAndSizes) {
  float f[2] = {1, 2};
  float out[2] = {};
  const uint8_t s = 0;
  const float k = 1.0f;
  std::string err = CaptureStderr([&] {
    // FLOAT32 has a size but is not accepted. qxrtQuantize logs the reason and returns unreported.
    EXPECT_EQ(qxrtQuantize(out, QXRT_ELEMENT_FLOAT32, Dims(1, 1, 1, 2), &s, f),
              qxrtErrorIllegalElementType);
  });
  EXPECT_NE(err.find("cannot convert to float32\n"), std::string::npos) << err;
  EXPECT_EQ(Reports(err, "qxrtErrorIllegalElementType"), 0);
  err = CaptureStderr([&] {
    // The by-scale unquantisation asks Check to report type failures, so the same kind of refusal
    // is counted once.
    EXPECT_EQ(qxrtUnquantizeByScale(out, QXRT_ELEMENT_FLOAT32, Dims(1, 1, 1, 1), &k, f),
              qxrtErrorIllegalElementType);
  });
  EXPECT_NE(err.find("cannot convert float32 to float\n"), std::string::npos) << err;
  EXPECT_EQ(Reports(err, "qxrtErrorIllegalElementType"), 1);
  err = CaptureStderr([&] {
    // The null check comes first, even with zero channels.
    EXPECT_EQ(qxrtQuantizeByScale(out, QXRT_ELEMENT_INT8, Dims(1, 1, 1, 0), nullptr, f),
              qxrtErrorMemoryOverflow);
    // An unknown type fails qxrtGetElementSize and is reported.
    EXPECT_EQ(qxrtQuantize(out, qxrt_element_type_t(17), Dims(1, 1, 1, 1), &s, f),
              qxrtErrorIllegalElementType);
  });
  EXPECT_EQ(Reports(err, "qxrtErrorMemoryOverflow"), 1);
  EXPECT_EQ(Reports(err, "qxrtErrorIllegalElementType"), 1);
  err = CaptureStderr([&] {
    // The byte count of these extents at 8 bytes per element does not fit 64 bits, and Check
    // refuses before looking at the type.
    EXPECT_EQ(qxrtQuantize(out, QXRT_ELEMENT_INT32,
                           Dims(UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX), &s, f),
              qxrtErrorNumericOverflow);
  });
  EXPECT_EQ(Reports(err, "qxrtErrorNumericOverflow"), 1);
  // Zero rows pass every check and return without converting anything.
  EXPECT_EQ(qxrtQuantize(out, QXRT_ELEMENT_INT8, Dims(0, 1, 1, 1), &s, f), qxrtSuccess);
}

// ---- Element-by-element reference, written from the rules --------------

template <typename T>
T RefSaturate(float v) {
  // Written from the rules: NaN gives 0, and uint64 runs from 0 to 2^63 - 1.
  if (std::isnan(v)) return 0;
  const double lo = std::is_same<T, uint64_t>::value ? 0.0 : double(std::numeric_limits<T>::min());
  const double hi = std::is_same<T, uint64_t>::value ? 9223372036854775807.0
                                                     : double(std::numeric_limits<T>::max());
  if (double(v) <= lo) return std::is_same<T, uint64_t>::value ? 0 : std::numeric_limits<T>::min();
  if (double(v) >= hi)
    return std::is_same<T, uint64_t>::value ? T(INT64_MAX) : std::numeric_limits<T>::max();
  // Values here are already floored and in range, so the cast is exact.
  return T(v);
}

template <typename T>
qxrt_element_type_t TypeOf() {
  if (std::is_same<T, int8_t>::value) return QXRT_ELEMENT_INT8;
  if (std::is_same<T, int16_t>::value) return QXRT_ELEMENT_INT16;
  if (std::is_same<T, int32_t>::value) return QXRT_ELEMENT_INT32;
  if (std::is_same<T, int64_t>::value) return QXRT_ELEMENT_INT64;
  if (std::is_same<T, uint8_t>::value) return QXRT_ELEMENT_UINT8;
  if (std::is_same<T, uint16_t>::value) return QXRT_ELEMENT_UINT16;
  if (std::is_same<T, uint32_t>::value) return QXRT_ELEMENT_UINT32;
  return QXRT_ELEMENT_UINT64;
}

float RandomFloat(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0:
      // Integers scaled down by up to 2^-39 give fractional values.
      return std::ldexp(float(int32_t(rng())), -int(rng() % 40));
    case 1:
      // Multiples of 0.25 between -250 and 250 hit exact halves for the scale rounding.
      return float(int(rng() % 2001) - 1000) / 4.0f;  // many halves and quarters
    case 2:
      // Powers of two up to 2^79 go beyond every integer range.
      return (rng() % 2 ? 1 : -1) * std::ldexp(1.0f, int(rng() % 80));
    case 3:
      return std::numeric_limits<float>::quiet_NaN();
    case 4:
      return (rng() % 2 ? 1 : -1) * std::numeric_limits<float>::infinity();
    default:
      // Cases 5 to 7 fall here, so three draws in eight are uniform.
      return std::uniform_real_distribution<float>(-300.0f, 300.0f)(rng);
  }
}

template <typename T>
void CheckAgainstReference(std::mt19937& rng) {
  const qxrt_element_type_t type = TypeOf<T>();
  int done = 0;
  // c cycles 1..21 and back to 1, so counts below, at and above one or two 8-wide steps each get
  // scalar tails. The loop stops after 100000 elements.
  for (uint32_t c = 1; done < 100000; c = c % 21 + 1) {
    const uint32_t rows = 1 + rng() % 5;
    const size_t count = size_t(rows) * c;
    // Offsets of 0..7 elements put inputs and outputs at every alignment within a vector.
    const size_t in_at = rng() % 8, out_at = rng() % 8;
    std::vector<float> x(count + 8), scales(c);
    std::vector<uint8_t> shifts(c);
    std::vector<T> q(count + 8), ints(count + 8);
    for (size_t i = 0; i < count; ++i) x[in_at + i] = RandomFloat(rng);
    for (uint32_t i = 0; i < c; ++i) {
      // Shifts stay within 0..31 and the parameters sit in their own buffer, so Check allows the
      // lanes.
      shifts[i] = uint8_t(rng() % 32);
      const float m = std::uniform_real_distribution<float>(0.01f, 10.0f)(rng);
      // Magnitudes of 0.01 to 10 stay well above the minimum scale, with either sign.
      scales[i] = rng() % 2 ? m : -m;
    }
    for (size_t i = 0; i < count; ++i) {
      ints[in_at + i] = T(rng() >> (rng() % 32));
      // 64-bit codes come from two draws shifted right by up to 63 bits, so their sizes cover the
      // whole range.
      if (sizeof(T) == 8) ints[in_at + i] = T((uint64_t(rng()) << 32) | rng()) >> (rng() % 64);
    }
    const qxrt_dimension_t d = Dims(rows, 1, 1, c);
    ASSERT_EQ(qxrtQuantize(q.data() + out_at, type, d, shifts.data(), x.data() + in_at),
              qxrtSuccess);
    for (size_t i = 0; i < count; ++i) {
      // 1u << s is exact for s up to 31, matching the vector powers of two.
      const float want_f = std::floor(x[in_at + i] * float(1u << shifts[i % c]));
      ASSERT_EQ(q[out_at + i], RefSaturate<T>(want_f))
          << x[in_at + i] << " s" << int(shifts[i % c]);
    }
    ASSERT_EQ(qxrtQuantizeByScale(q.data() + out_at, type, d, scales.data(), x.data() + in_at),
              qxrtSuccess);
    for (size_t i = 0; i < count; ++i) {
      const float v = x[in_at + i] / scales[i % c];
      // The same float division, addition and floor as the scalar path; the lanes use
      // vrt::DivF32x4 and must agree with it bit for bit.
      const float want_f = std::floor(v + 0.5f);
      ASSERT_EQ(q[out_at + i], RefSaturate<T>(want_f)) << x[in_at + i] << " k" << scales[i % c];
    }
    std::vector<float> f(count + 8);
    ASSERT_EQ(qxrtUnquantize(f.data() + out_at, type, d, shifts.data(), ints.data() + in_at),
              qxrtSuccess);
    for (size_t i = 0; i < count; ++i) {
      const T v = ints[in_at + i];
      // 64-bit codes go through double, as in UnquantizeOne. Other codes divide by 2^s in float,
      // which equals multiplying by 2^-s exactly.
      const float want = sizeof(T) == 8 ? float(double(v) / double(1ull << shifts[i % c]))
                                        : float(v) / float(1u << shifts[i % c]);
      ASSERT_EQ(f[out_at + i], want) << +v;
    }
    ASSERT_EQ(qxrtUnquantizeByScale(f.data() + out_at, type, d, scales.data(), ints.data() + in_at),
              qxrtSuccess);
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(f[out_at + i], float(ints[in_at + i]) * scales[i % c]);
    }
    // Each pass converts the same count of elements in all four directions.
    done += int(count);
  }
}

// Rows of many lane steps, below and beyond the channel count whose shift
// factors are tabled once per call, every code of the 8- and 16-bit types.
template <typename T>
void CheckWideRows(uint32_t c) {
  const uint32_t rows = 3;
  std::vector<T> ints(size_t(rows) * c);
  // The multiplier is odd, so each run of 2^k consecutive indices below 65536 gives every k-bit
  // code once.
  for (size_t i = 0; i < ints.size(); ++i) ints[i] = T(i * 40503u + (i >> 16));
  std::vector<uint8_t> shifts(c);
  std::vector<float> scales(c), f(ints.size());
  for (uint32_t i = 0; i < c; ++i) {
    // Since 7 is coprime to 32, the shifts cycle through all of 0..31 and keep the lanes enabled.
    shifts[i] = uint8_t(i * 7 % 32);
    // Multiples of 0.375 from -2.25 to 2.25, zero included; unquantisation does not check scales.
    scales[i] = float(int(i % 13) - 6) * 0.375f;
  }
  // The rows come from h here, not n.
  const qxrt_dimension_t d = Dims(1, rows, 1, c);
  ASSERT_EQ(qxrtUnquantize(f.data(), TypeOf<T>(), d, shifts.data(), ints.data()), qxrtSuccess);
  for (size_t i = 0; i < ints.size(); ++i) {
    ASSERT_EQ(f[i], float(ints[i]) / float(1u << shifts[i % c])) << i;
  }
  ASSERT_EQ(qxrtUnquantizeByScale(f.data(), TypeOf<T>(), d, scales.data(), ints.data()),
            qxrtSuccess);
  for (size_t i = 0; i < ints.size(); ++i) ASSERT_EQ(f[i], float(ints[i]) * scales[i % c]) << i;
}

TEST(Unquantize, WideRowsMatchTheReference) {
  // 1000 and 1024 fit the 1024-entry factor table; 1051 and 4099 do not, so the factors are built
  // per step. 1000, 1051 and 4099 leave scalar tails for the 16-wide 8-bit steps.
  for (uint32_t c : {1000u, 1024u, 1051u, 4099u}) {
    CheckWideRows<int8_t>(c);
    CheckWideRows<uint8_t>(c);
    CheckWideRows<int16_t>(c);
    CheckWideRows<uint16_t>(c);
  }
}

TEST(Quantize, VectorAndScalarMatchTheReference) {
  // One generator serves every type in turn, so each type's inputs depend on the order of these
  // calls.
  std::mt19937 rng(11);
  CheckAgainstReference<int8_t>(rng);
  CheckAgainstReference<int16_t>(rng);
  CheckAgainstReference<int32_t>(rng);
  CheckAgainstReference<int64_t>(rng);
  CheckAgainstReference<uint8_t>(rng);
  CheckAgainstReference<uint16_t>(rng);
  CheckAgainstReference<uint32_t>(rng);
  CheckAgainstReference<uint64_t>(rng);
}

}  // namespace
