#include "vrt/neon_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace vrt {
namespace {

float FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

// Position of a float on the line of all floats (ordered like the values,
// -0 and +0 adjacent), so the difference of two positions counts ulps.
int64_t Ordinal(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return (bits & 0x80000000u) != 0 ? -static_cast<int64_t>(bits & 0x7fffffffu) : int64_t{bits};
}

using VectorFn = float32x4_t (*)(float32x4_t);
using ScalarFn = float (*)(float);

struct Function {
  const char* name;
  VectorFn vector;
  ScalarFn scalar;
};

// The references: the C library's functions in double precision, rounded
// once to float (correctly rounded but for rare ties), so the bound measures
// the vector functions alone.
float Exp(float x) { return static_cast<float>(std::exp(static_cast<double>(x))); }
float Expm1(float x) { return static_cast<float>(std::expm1(static_cast<double>(x))); }
float Log(float x) { return static_cast<float>(std::log(static_cast<double>(x))); }
float Sigmoid(float x) {
  return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(x))));
}
float Tanh(float x) { return static_cast<float>(std::tanh(static_cast<double>(x))); }

const Function kFunctions[] = {
    {"exp", ExpF32x4, Exp}, {"exp in range", ExpInRangeF32x4, Exp}, {"expm1", Expm1F32x4, Expm1},
    {"log", LogF32x4, Log}, {"sigmoid", SigmoidF32x4, Sigmoid},     {"tanh", TanhF32x4, Tanh},
};

// Checks the vector function against the scalar one on `inputs`: within
// 2 ulp for finite results; NaN, infinities and signed zeros exactly.
void ExpectClose(const Function& fn, const std::vector<float>& all_inputs) {
  // ExpInRangeF32x4 is defined on [-87, 88] and NaN only.
  std::vector<float> inputs;
  for (float x : all_inputs) {
    if (fn.vector != ExpInRangeF32x4 || std::isnan(x) || (x >= -87.0f && x <= 88.0f)) {
      inputs.push_back(x);
    }
  }
  int64_t worst = 0;
  float worst_x = 0.0f;
  for (size_t i = 0; i < inputs.size(); i += 4) {
    float x[4] = {};
    for (size_t j = 0; j < 4 && i + j < inputs.size(); ++j) x[j] = inputs[i + j];
    float y[4];
    vst1q_f32(y, fn.vector(vld1q_f32(x)));
    for (size_t j = 0; j < 4 && i + j < inputs.size(); ++j) {
      const float want = fn.scalar(x[j]);
      if (std::isnan(want) || std::isinf(want) || want == 0.0f) {
        if (std::isnan(want)) {
          ASSERT_TRUE(std::isnan(y[j])) << fn.name << "(" << x[j] << ") = " << y[j];
        } else {
          ASSERT_EQ(Ordinal(y[j]), Ordinal(want))
              << fn.name << "(" << x[j] << ") = " << y[j] << ", want " << want;
        }
        continue;
      }
      const int64_t d = std::llabs(Ordinal(y[j]) - Ordinal(want));
      if (d > worst) {
        worst = d;
        worst_x = x[j];
      }
    }
  }
  EXPECT_LE(worst, 2) << fn.name << " at x = " << worst_x << " (" << std::hexfloat << worst_x
                      << ")";
}

// Every 4099th float pattern: about a million inputs, some two thousand in
// each binade of either sign, subnormals, infinities and NaNs among them.
std::vector<float> DenseSample() {
  std::vector<float> v;
  for (uint64_t bits = 0; bits <= 0xffffffffu; bits += 4099) v.push_back(FromBits(bits));
  return v;
}

TEST(NeonMath, WithinTwoUlpOverTheFloatRange) {
  const std::vector<float> sample = DenseSample();
  for (const Function& fn : kFunctions) ExpectClose(fn, sample);
}

// Every float around the places where the algorithms switch: the exp
// reduction's scale bounds (normal/subnormal/zero/infinity results), 0, the
// log mantissa split and tanh's saturation.
TEST(NeonMath, EveryFloatNearTheBoundaries) {
  const float centres[] = {88.72283935546875f, -87.33654f,  -103.97208f, 0.0f,    1.0f,
                           0.70710678f,        1.41421356f, 9.1f,        0x1p-24f};
  for (const Function& fn : kFunctions) {
    for (float c : centres) {
      for (float sign : {1.0f, -1.0f}) {
        std::vector<float> v;
        const int64_t o = Ordinal(sign * c);
        for (int64_t k = -3000; k <= 3000; ++k) {
          const int64_t p = o + k;
          v.push_back(
              FromBits(p < 0 ? static_cast<uint32_t>(-p) | 0x80000000u : static_cast<uint32_t>(p)));
        }
        ExpectClose(fn, v);
      }
    }
  }
}

TEST(NeonMath, SpecialValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float denorm = std::numeric_limits<float>::denorm_min();
  const float max = std::numeric_limits<float>::max();
  const float min = std::numeric_limits<float>::min();
  const std::vector<float> specials = {0.0f,   -0.0f,   inf,     -inf,  nan,    -nan,
                                       denorm, -denorm, min,     -min,  max,    -max,
                                       88.8f,  -104.0f, -150.0f, 1e30f, -1e30f, 0.5f * min};
  for (const Function& fn : kFunctions) ExpectClose(fn, specials);
}

}  // namespace
}  // namespace vrt
