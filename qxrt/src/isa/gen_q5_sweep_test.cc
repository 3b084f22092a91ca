// Hostile ROI values through the ROI generators of "Q5 "/"Q5A": every call
// ends in instructions, 42 or one of the generators' error codes, quickly
// and with a bounded stream.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>

#include "isa/gen_q5.h"
#include "isa/testing/q5_gen_oracle.h"
#include "support/capture.h"

namespace {

using qxrt_isa_testing::OwnedStream;

// Source of test arguments. A seeded std::mt19937 drives it, so every run draws the same sequence
// and a failing call can be reproduced.
class Values {
 public:
  explicit Values(uint32_t seed) : rng_(seed) {}

  // Extremes, values near a scale and anything in between.
  int32_t Any(int32_t scale) {
    // The int32 limits, the values either side of 0 and ±65536. One of the nine is picked by index
    // modulo the array length.
    static const int32_t kExtremes[] = {INT32_MIN, INT32_MIN + 1, -65536,        -1,       0,
                                        1,         65535,         INT32_MAX - 1, INT32_MAX};
    // Draws split four ways: a quarter are extremes, a quarter are any 32-bit value, and half fall
    // in a band around scale.
    switch (rng_() % 4) {
      case 0:
        return kExtremes[rng_() % (sizeof kExtremes / sizeof *kExtremes)];
      case 1:
        return static_cast<int32_t>(rng_());
      default:
        // rng % (2·scale + 1) gives 0..2·scale, and subtracting scale/4 shifts it down. For
        // example, scale 120 gives −30..210, so values straddle both edges of a 120-wide map.
        return static_cast<int32_t>(rng_() % (2 * uint32_t(scale) + 1)) - scale / 4;
    }
  }
  // A coordinate pair: half the time an ordered pair inside [0, scale),
  // else two hostile values.
  void Pair(int32_t scale, int32_t* lo, int32_t* hi) {
    // The ordered branch draws lo in [0, scale). hi = lo + (rng % (scale − lo)) lands in [lo,
    // scale − 1]. scale − lo is at least 1, so the modulus is never zero, provided scale > 0.
    if (Coin()) {
      *lo = static_cast<int32_t>(rng_() % uint32_t(scale));
      *hi = *lo + static_cast<int32_t>(rng_() % uint32_t(scale - *lo));
    } else {
      *lo = Any(scale);
      *hi = Any(scale);
    }
  }
  // Uniform over the list's entries. A repeated entry weights the draw: {16, 16, 16, 8, 1, 0, …}
  // makes 16 three times as likely as 8.
  uint32_t Pick(std::initializer_list<uint32_t> values) {
    return *(values.begin() + rng_() % values.size());
  }
  bool Coin() { return rng_() % 2 == 0; }

 private:
  std::mt19937 rng_;
};

// Results gathered over every call of the sweep: the statuses accepted, the slowest single call
// and the longest stream seen.
struct Limits {
  std::set<int> allowed;
  std::chrono::duration<double> slowest{0};
  uint32_t most_words = 0;
};

// Runs one generator call on a fresh stream, times only that call, and checks the status against
// the allowed set. Only a successful stream is checked for well-formed closing, under the march
// that q5a selects.
template <typename Call>
void Check(Limits* limits, uint8_t q5a, Call call) {
  OwnedStream stream;
  const auto start = std::chrono::steady_clock::now();
  const enumqxrtError status = call(stream.get());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(limits->allowed.count(status)) << "status " << status;
  if (took > limits->slowest) limits->slowest = took;
  if (stream.count() > limits->most_words) limits->most_words = stream.count();
  // Failed streams are judged only by status and length, not by form.
  if (status == qxrtSuccess) {
    EXPECT_TRUE(stream.ClosesCleanly(q5a ? QXRT_MARCH_Q5A : QXRT_MARCH_Q5));
  }
}

TEST(IsaGenQ5Sweep, HostileRoisEndInInstructionsOrCodes) {
  Values v(20261214);
  Limits limits;
  // Any status outside this set fails the expectation for that call.
  limits.allowed = {qxrtSuccess,
                    qxrtErrorInvalidRoi,
                    qxrtErrorInvalidResizerParam,
                    qxrtErrorIllegalLayout,
                    qxrtErrorForDeveloper,
                    qxrtErrorIllegalCPUOperator};
  int successes[3] = {};
  // Stderr is captured across all 20000 calls, so the generators' warning and error lines stay out
  // of the test output.
  const std::string log = vrt_testing::CaptureStderr([&] {
    for (int i = 0; i < 20000; ++i) {
      const uint8_t q5a = v.Coin() ? 1 : 0;
      uint64_t cycles = 0;
      uint32_t flag = 0;
      // i % 3 rotates the three generators, giving each about 6667 calls. successes[i % 3] counts
      // its own kind.
      switch (i % 3) {
        case 0: {  // feature-map entry: a 96x120x4 map
          const qxrt_dimension_t valid = {1, 90, 117, 4}, aligned = {1, 96, 120, 4};
          const uint32_t out_w = v.Pick({1, 7, 33, 100, 640});
          const uint32_t out_h = v.Pick({1, 7, 64, 65, 300});
          const uint32_t layout = v.Pick({14, 15});
          int32_t x0, y0, x1, y1;
          // The pair scales 120 and 96 match the aligned width and height, so ordered pairs lie
          // inside the map.
          v.Pair(120, &x0, &x1);
          v.Pair(96, &y0, &y1);
          Check(&limits, q5a, [&](qxrt_dyn_array_t* s) {
            const enumqxrtError st = qxrt_internal_genFeatureMapRoiResizeInstQ5Q5A(
                s, &flag, valid, aligned, 0, x0, y0, x1, y1, out_w, out_h, layout, 0, out_w, 0, q5a,
                &cycles);
            successes[i % 3] += st == qxrtSuccess;
            return st;
          });
          break;
        }
        case 1: {  // ROI align: a 64x64x4 map, strides 16
          const qxrt_dimension_t valid = {1, 60, 62, 4}, aligned = {1, 64, 64, 4};
          const uint32_t pooled = v.Pick({1, 7, 14});
          const qxrt_dimension_t out = {1, pooled, pooled, 4};
          const int32_t stride = static_cast<int32_t>(v.Pick({16, 16, 16, 8, 1, 0, 0x7FFFFFFF}));
          // Half the time the level comes from {0, 1, 2, 3, 12} − 1, which is −1, 0, 1, 2 or 11.
          // Otherwise it is a hostile value around 12.
          const int32_t level =
              v.Coin() ? static_cast<int32_t>(v.Pick({0, 1, 2, 3, 12})) - 1 : v.Any(12);
          int32_t xb, yb, xe, ye;
          // 64 << 6 is 4096: the 64-wide map's extent times 64, the scale the ROI-align
          // coordinates are drawn on.
          v.Pair(64 << 6, &xb, &xe);
          v.Pair(64 << 6, &yb, &ye);
          const int32_t max_level = v.Any(4), mode = v.Coin() ? 0 : 1;
          const uint32_t out_layout = v.Pick({14, 14, 16});
          Check(&limits, q5a, [&](qxrt_dyn_array_t* s) {
            const enumqxrtError st = qxrt_internal_genRoiAlignInstForOneRoiQ5Q5A(
                s, xb, yb, xe, ye, max_level, level, 0, stride, stride, mode, 0, 3, 0, valid,
                aligned, 14, 1, 0, out, 1, pooled, 16, 4, out_layout, q5a, &cycles);
            successes[i % 3] += st == qxrtSuccess;
            return st;
          });
          break;
        }
        // The wide image's stride 4112 covers its 4100-byte rows.
        default: {  // mimic: a 640x360 image, or a 4100x300 one (rows above 4095 bytes)
          const bool wide = v.Coin();
          const int32_t img_h = wide ? 300 : 360, img_w = wide ? 4100 : 640;
          const uint32_t img_stride = wide ? 4112 : 640;
          const uint32_t out_w = v.Pick({1, 20, 224, 700});
          const uint32_t out_h = v.Pick({1, 20, 224});
          const int32_t mode = static_cast<int32_t>(v.Pick({0, 1, 2}));
          const uint32_t layout = v.Pick({14, 15});
          int32_t x0, y0, x1, y1;
          // The margins of 60 and 40 let ordered pairs cross the right and bottom image edges as
          // well.
          v.Pair(img_w + 60, &x0, &x1);
          v.Pair(img_h + 40, &y0, &y1);
          Check(&limits, q5a, [&](qxrt_dyn_array_t* s) {
            const enumqxrtError st = qxrt_internal_genMimicResizerInstQ5Q5A(
                s, &flag, img_h, img_w, img_stride, x0, y0, x1, y1, out_w, out_h, layout, 0, mode,
                1, out_w, q5a, &cycles);
            successes[i % 3] += st == qxrtSuccess;
            return st;
          });
          break;
        }
      }
    }
  });
  // The slowest call must stay under one second, and the longest stream under 2^22 words.
  EXPECT_LT(limits.slowest.count(), 1.0);
  EXPECT_LT(limits.most_words, 1u << 22);
  for (int kind = 0; kind < 3; ++kind) {
    // Each kind needs more than 200 successes out of about 6667 calls, so the checks on successful
    // streams are not vacuous.
    EXPECT_GT(successes[kind], 200) << kind;  // the sweep reaches generated streams too
  }
}

}  // namespace
