/*
 * Tests the Quantize op by running it on small float tensors and comparing the int8 outputs. The
 * cases cover rounding and saturation, which dimension a per-channel scale follows, and how zero
 * points pair with scales. They also cover the inputs and attributes the op refuses, with their
 * log records, and the trace records Init writes. Every case goes through RunQuantize, which
 * builds the op, feeds it x, a scale and an optional zero point, and reads back the int8 output.
 */
#include <cmath>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Returns the output values even when Forward fails, so refusal cases check rc or the log instead
// of the vector; an empty vector means the op could not be created.
std::vector<int8_t> RunQuantize(const Attrs& attrs, const NDArray& x, const NDArray& scale,
                                const NDArray* zero = nullptr, int* rc = nullptr) {
  auto op = CreateInitOp("Quantize", attrs);
  if (op == nullptr) return {};
  NDArray y = MakeFilled(x.Shape(), kInt8);
  std::vector<NDArray*> in{const_cast<NDArray*>(&x), const_cast<NDArray*>(&scale)};
  // The zero point is passed as the third input only when given, which is why callers that pass
  // one also set num_args to 3.
  if (zero != nullptr) in.push_back(const_cast<NDArray*>(zero));
  std::vector<NDArray*> out{&y};
  const int r = op->Forward(in, out);
  if (rc != nullptr) *rc = r;
  return Values<int8_t>(y);
}

TEST(QuantizeTest, RoundsHalfToEvenAndSaturates) {
  const NDArray one = MakeTensor<float>({1}, {1.f});
  // Scale 1 leaves the values unchanged, so this checks ties alone: 2.5 and -2.5 go to the even 2
  // and -2, and 3.5 goes up to 4.
  EXPECT_EQ(RunQuantize(Attrs(), MakeTensor<float>({1, 1, 1, 3}, {2.5f, 3.5f, -2.5f}), one),
            (std::vector<int8_t>{2, 4, -2}));
  const NDArray big = MakeTensor<float>({1, 1, 1, 2}, {1000.f, -1000.f});
  EXPECT_EQ(RunQuantize(Attrs().Int("bits", 8), big, one), (std::vector<int8_t>{127, -128}));
  // bits narrows the clamp range, so 4 bits gives [-8, 7]; 16 bits still stops at the int8 limits
  // because the output is int8.
  EXPECT_EQ(RunQuantize(Attrs().Int("bits", 4), big, one), (std::vector<int8_t>{7, -8}));
  EXPECT_EQ(RunQuantize(Attrs().Int("bits", 16), big, one), (std::vector<int8_t>{127, -128}));
  const NDArray zero_scale = MakeTensor<float>({1}, {0.f});
  // A zero scale sends 1 and -1 to the two limits and 0 to 0, as the NaN case below also expects.
  EXPECT_EQ(RunQuantize(Attrs(), MakeTensor<float>({1, 1, 1, 3}, {1.f, -1.f, 0.f}), zero_scale),
            (std::vector<int8_t>{127, -128, 0}));
  EXPECT_EQ(RunQuantize(Attrs(), MakeTensor<float>({1, 1, 1, 1}, {NAN}), one),
            std::vector<int8_t>{0});
}

TEST(QuantizeTest, LayoutFromAxisOrDataFormat) {
  // Two channels whose scales differ: NCHW reads channel c as plane c.
  const NDArray x = MakeTensor<float>({1, 2, 1, 2}, {10, 10, 10, 10});
  const NDArray scale = MakeTensor<float>({2}, {1.f, 2.f});
  // Axis 1 reads the second dimension as channels even with data_format NHWC, so plane 0 is
  // divided by 1 and plane 1 by 2 (10 / 2 = 5).
  EXPECT_EQ(RunQuantize(Attrs().Int("axis", 1).Str("data_format", "NHWC"), x, scale),
            (std::vector<int8_t>{10, 10, 5, 5}));
  // Any other axis follows data_format, which is NHWC when unset; the last dimension is then the
  // channel, so the scales alternate element by element.
  EXPECT_EQ(RunQuantize(Attrs().Int("axis", 5), x, scale), (std::vector<int8_t>{10, 5, 10, 5}));
  EXPECT_EQ(RunQuantize(Attrs().Int("axis", 5).Str("data_format", "NCHW"), x, scale),
            (std::vector<int8_t>{10, 10, 5, 5}));
}

TEST(QuantizeTest, OneScaleUsesTheFirstZeroPoint) {
  const NDArray x = MakeTensor<float>({1, 1, 1, 3}, {0, 0, 0});
  const NDArray scale = MakeTensor<float>({1}, {1.f});
  const NDArray zero = MakeTensor<float>({3}, {1.f, 2.f, 3.f});
  // With one scale, only the first zero point (1) is added to every element, even though three are
  // given.
  EXPECT_EQ(RunQuantize(Attrs().Int("num_args", 3), x, scale, &zero),
            (std::vector<int8_t>{1, 1, 1}));
  const NDArray per = MakeTensor<float>({3}, {1.f, 1.f, 1.f});
  // Three scales on a last dimension of 3 pair each element with its own zero point.
  EXPECT_EQ(RunQuantize(Attrs().Int("num_args", 3), x, per, &zero), (std::vector<int8_t>{1, 2, 3}));
}

TEST(QuantizeTest, Refusals) {
  LogRecorder log;
  int rc = 0;
  const NDArray x = MakeIota<float>({1, 1, 1, 3});
  // Two scales for three channels are refused.
  RunQuantize(Attrs(), x, MakeTensor<float>({2}, {1, 1}), nullptr, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(log.Has(OpError("Quantize", "y scale size must as same as channel size or be 1")));
  log.Clear();
  const NDArray z2 = MakeTensor<float>({2}, {0, 0});
  RunQuantize(Attrs().Int("num_args", 3), x, MakeTensor<float>({1}, {1}), &z2, &rc);
  EXPECT_TRUE(
      log.Has(OpError("Quantize", "y zero point size must as same as channel size or be 1")));
  log.Clear();
  RunQuantize(Attrs(), MakeIota<int32_t>({1, 1, 1, 3}), MakeTensor<float>({1}, {1}), nullptr, &rc);
  EXPECT_TRUE(log.Has(Unsupported("Quantize", "float32", kInt32)));
  log.Clear();
  const NDArray zi = MakeTensor<int8_t>({1}, {0});
  RunQuantize(Attrs().Int("num_args", 3), x, MakeTensor<float>({1}, {1}), &zi, &rc);
  EXPECT_TRUE(log.Has(OpError("Quantize", "scale, zero point or output dtype error")));
  log.Clear();
  // An empty scale is refused too.
  RunQuantize(Attrs(), x, NDArray({0}, kFloat32), nullptr, &rc);
  EXPECT_EQ(rc, -1);
  // Rank other than 4: one scale only.
  EXPECT_EQ(RunQuantize(Attrs(), MakeTensor<float>({3}, {1, 2, 3}), MakeTensor<float>({}, {1.f})),
            (std::vector<int8_t>{1, 2, 3}));
  log.Clear();
  // With three scales the rank-1 input is refused, because only rank 4 has channels.
  RunQuantize(Attrs(), MakeTensor<float>({3}, {1, 2, 3}), MakeTensor<float>({3}, {1, 1, 1}),
              nullptr, &rc);
  EXPECT_EQ(rc, -1);
  log.Clear();
  // Init itself rejects a data_format other than NCHW or NHWC and a num_args other than 2 or 3.
  EXPECT_EQ(CreateOp("Quantize")->Init(Attrs().Int("axis", 2).Str("data_format", "NC")), -1);
  EXPECT_TRUE(log.Has(OpError("Quantize", "data_format only support NCHW or NHWC")));
  EXPECT_EQ(CreateOp("Quantize")->Init(Attrs().Int("num_args", 4)), -1);
  EXPECT_TRUE(log.Has(OpError("Quantize", "num_args should be 2 or 3")));
}

TEST(QuantizeTest, TraceRecords) {
  LogRecorder log;
  // Init still accepts an out-of-range axis such as 7, and the records show the defaults it
  // settled on.
  ASSERT_NE(CreateInitOp("Quantize", Attrs().Int("axis", 7)), nullptr);
  EXPECT_TRUE(log.InOrder({Untagged(rtc::LS_TRACE, "quantize axis ATTR is 7"),
                           Untagged(rtc::LS_TRACE, "quantize data_format ATTR is NHWC"),
                           Untagged(rtc::LS_TRACE, "quantize bits is 8")}));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
