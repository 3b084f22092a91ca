// The NEON conversions give what the runtime's written-out ARM semantics say:
// natively on ARM, through SIMDe elsewhere.
#include "vrt/neon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "vrt/arm_semantics.h"

namespace vrt {
namespace {

// FCVTZS: toward zero, saturating, NaN to 0.
TEST(NeonConversion, EqualsTheSaturatingHelper) {
  const float in[8] = {std::nanf(""), 3e9f, -3e9f, -0.5f, 2.5f, -2.5f, INFINITY, -INFINITY};
  for (int half = 0; half < 2; ++half) {
    int32_t out[4];
    vst1q_s32(out, vcvtq_s32_f32(vld1q_f32(in + 4 * half)));
    for (int i = 0; i < 4; ++i) {
      const float x = in[4 * half + i];
      EXPECT_EQ(out[i], SaturatingCast<int32_t>(x)) << x;
    }
  }
}

}  // namespace
}  // namespace vrt
