/*
 * Drives the Dequantize layer through op_bench: RunDequantize builds and initialises the operator
 * from attributes and runs Forward once. Each test compares the float output with values worked
 * out by hand or by the scalar formula. The cases cover reading the leading part of a padded input
 * in both layouts, the endian attribute, which zero point each code width uses, vector runs with
 * tails at every width, the refusals with their records, and the exported 32-bit kernel called
 * directly.
 */
#include "layer/dequantize.h"

#include <limits>
#include <string>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// -2 separates getting no operator from CreateInitOp from Forward's own -1.
int RunDequantize(const Attrs& attrs, std::vector<NDArray*> in, NDArray* y) {
  auto op = CreateInitOp("Dequantize", attrs);
  if (op == nullptr) return -2;
  return Forward(*op, std::move(in), {y});
}

// Only a 3 x 3 corner of 10 of the 16 channels should appear in the output, densely packed, in
// either layout.
TEST(DequantizeTest, ReadsTheLeadingPartOfAPaddedInput) {
  for (const char* layout : {"NHWC", "NCHW"}) {
    const bool nhwc = std::string(layout) == "NHWC";
    NDArray x = MakeIota<int8_t>(nhwc ? TShape{1, 4, 4, 16} : TShape{1, 16, 4, 4});
    NDArray s = MakeTensor<float>({1}, {0.5f});
    GuardedTensor y(nhwc ? TShape{1, 3, 3, 10} : TShape{1, 10, 3, 3}, kFloat32);
    ASSERT_EQ(RunDequantize(Attrs().Str("data_format", layout), {&x, &s}, y.get()), 0);
    const std::vector<int8_t> codes = Values<int8_t>(x);
    std::vector<float> want;
    for (int a = 0; a < (nhwc ? 3 : 10); ++a) {
      for (int b = 0; b < 3; ++b) {
        for (int c = 0; c < (nhwc ? 10 : 3); ++c) {
          // For NHWC, a, b and c are h, w and channel with input strides 64 and 16. For NCHW they
          // are channel, h and w with strides 16 and 4.
          const int at = nhwc ? (a * 4 + b) * 16 + c : (a * 4 + b) * 4 + c;
          want.push_back(codes[at] * 0.5f);
        }
      }
    }
    EXPECT_TRUE(BitsEqual(y.tensor(), want)) << layout;
  }
}

TEST(DequantizeTest, ByteOrderOfWideCodes) {
  // The expectations below show that, read in storage order, these two bytes make -32767, and
  // swapped they make 384.
  const uint8_t bytes[] = {0x01, 0x80};
  NDArray s = MakeTensor<float>({1}, {2.f});
  for (const auto& [endian, want] : std::vector<std::pair<int, float>>{
           {1, -32767 * 2.f}, {3, -32767 * 2.f}, {2, 384 * 2.f}, {0, 384 * 2.f}}) {
    NDArray x = MakeRaw({1, 1, 1, 1}, kInt16, bytes, 2);
    NDArray y = MakeFilled({1, 1, 1, 1}, kFloat32);
    ASSERT_EQ(RunDequantize(Attrs().Int("dquant_remove_padding_endian", endian), {&x, &s}, &y), 0);
    EXPECT_EQ(Values<float>(y), std::vector<float>{want}) << endian;
  }
  NDArray x32 = MakeTensor<int32_t>({1, 1, 1, 1}, {0x01000000});
  NDArray y = MakeFilled({1, 1, 1, 1}, kFloat32);
  // Swapped, the int32 0x01000000 becomes 1, so the output is 1 x 2.
  ASSERT_EQ(RunDequantize(Attrs().Int("dquant_remove_padding_endian", 2), {&x32, &s}, &y), 0);
  EXPECT_EQ(Values<float>(y), std::vector<float>{2.f});
  NDArray x8 = MakeTensor<int8_t>({1, 1, 1, 1}, {-3});
  // int8 codes are never swapped, even with a swapping endian value.
  ASSERT_EQ(RunDequantize(Attrs().Int("dquant_remove_padding_endian", 2), {&x8, &s}, &y), 0);
  EXPECT_EQ(Values<float>(y), std::vector<float>{-6.f});
}

TEST(DequantizeTest, ZeroPointSelection) {
  NDArray s = MakeTensor<float>({1}, {1.f});
  NDArray y = MakeFilled({1, 2, 1, 1}, kFloat32);
  NDArray x8 = MakeTensor<int8_t>({1, 2, 1, 1}, {10, 10});
  NDArray z8 = MakeTensor<int8_t>({2}, {1, 2});
  // int8 codes with a one-value scale use only zero point 1, for both channels.
  ASSERT_EQ(RunDequantize(Attrs().Int("num_args", 3), {&x8, &s, &z8}, &y), 0);
  EXPECT_EQ(Values<float>(y), (std::vector<float>{9, 9}));
  NDArray x32 = MakeTensor<int32_t>({1, 2, 1, 1}, {10, 10});
  NDArray z32 = MakeTensor<int32_t>({2}, {1, 2});
  // int32 codes keep the per-channel zero points, giving 10 - 1 and 10 - 2.
  ASSERT_EQ(RunDequantize(Attrs().Int("num_args", 3), {&x32, &s, &z32}, &y), 0);
  EXPECT_EQ(Values<float>(y), (std::vector<float>{9, 8}));
  // Without a zero point input, the zero point is 0.
  ASSERT_EQ(RunDequantize(Attrs(), {&x32, &s}, &y), 0);
  EXPECT_EQ(Values<float>(y), (std::vector<float>{10, 10}));
  // 32-bit codes subtract with wrap-around.
  NDArray xw = MakeTensor<int32_t>({1, 1, 1, 1}, {INT32_MIN});
  NDArray zw = MakeTensor<int32_t>({1}, {1});
  NDArray yw = MakeFilled({1, 1, 1, 1}, kFloat32);
  // INT32_MIN - 1 wraps to INT32_MAX, which rounds to 2^31 as a float.
  ASSERT_EQ(RunDequantize(Attrs().Int("num_args", 3), {&xw, &s, &zw}, &yw), 0);
  EXPECT_EQ(Values<float>(yw), std::vector<float>{2147483648.f});
}

// Runs long enough for the vector loads, in both layouts and all three code
// widths, with per-channel scales and zero points and the codes' extremes:
// every element as the scalar formula, (float)(code - zero, wrapping) * scale.
template <typename Code>
void ExpectWideRunsMatchTheFormula(TypeFlag code_type) {
  // 35 channels and 37 columns leave tails after the whole loads. NCHW rows of 37 split into 32 +
  // 5 int8 or int16 codes and 36 + 1 int32 codes; NHWC pixels of 35 channels split into 32 + 3 at
  // every width.
  const uint32_t channels = 35, h = 2, w = 37;
  std::vector<Code> codes(size_t{channels} * h * w);
  for (size_t i = 0; i < codes.size(); ++i) {
    const Code extremes[] = {std::numeric_limits<Code>::min(), std::numeric_limits<Code>::max(),
                             Code(-1), Code(0)};
    // Every fifth code is, in turn, the type's minimum, its maximum, -1 or 0. The rest are i times
    // a fixed multiplier, truncated to the code's width.
    codes[i] = i % 5 == 0 ? extremes[(i / 5) % 4] : static_cast<Code>(i * 2654435761u);
  }
  std::vector<float> scales(channels);
  std::vector<Code> zeros(channels);
  for (uint32_t c = 0; c < channels; ++c) {
    scales[c] = 0.25f + 0.125f * static_cast<float>(c);
    // The zero points c * 7 - 100 are truncated to the code type and include both negative and
    // positive values.
    zeros[c] = static_cast<Code>(c * 7 - 100);
  }
  for (const char* layout : {"NCHW", "NHWC"}) {
    const bool nhwc = std::string(layout) == "NHWC";
    const TShape shape = nhwc ? TShape{1, h, w, channels} : TShape{1, channels, h, w};
    NDArray x = MakeTensor<Code>(shape, codes);
    NDArray s = MakeTensor<float>({channels}, scales);
    NDArray z = MakeTensor<Code>({channels}, zeros);
    ASSERT_EQ(x.dtype(), code_type);
    NDArray y = MakeFilled(shape, kFloat32);
    ASSERT_EQ(
        RunDequantize(Attrs().Int("num_args", 3).Str("data_format", layout), {&x, &s, &z}, &y), 0);
    std::vector<float> want(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
      // Input and output share a shape, so element i has the same channel in both: i % channels
      // for NHWC and i / (h * w) for NCHW.
      const size_t c = nhwc ? i % channels : i / (size_t{h} * w);
      const uint32_t diff =
          static_cast<uint32_t>(int32_t{codes[i]}) - static_cast<uint32_t>(int32_t{zeros[c]});
      want[i] = static_cast<float>(static_cast<int32_t>(diff)) * scales[c];
    }
    // Bit equality is expected because the vector and scalar paths both wrap the difference,
    // convert to the nearest float and multiply once.
    EXPECT_TRUE(BitsEqual(y, want)) << layout << " " << sizeof(Code);
  }
}

TEST(DequantizeTest, WideRunsMatchTheFormula) {
  ExpectWideRunsMatchTheFormula<int8_t>(kInt8);
  ExpectWideRunsMatchTheFormula<int16_t>(kInt16);
  ExpectWideRunsMatchTheFormula<int32_t>(kInt32);
}

TEST(DequantizeTest, Refusals) {
  LogRecorder log;
  // This layout error comes from Init, before any Forward.
  EXPECT_EQ(CreateOp("Dequantize")->Init(Attrs().Str("data_format", "NC")), -1);
  EXPECT_TRUE(log.Has(OpError("Dequantize", "data_format only support NCHW or NHWC")));
  log.Clear();
  EXPECT_EQ(CreateOp("Dequantize")->Init(Attrs().Int("num_args", 4)), -1);
  EXPECT_TRUE(log.Has(OpError("Dequantize", "num_args should be 2 or 3")));
  NDArray s = MakeTensor<float>({1}, {1.f});
  NDArray xf = MakeIota<float>({1, 2, 2, 2});
  NDArray x8 = MakeIota<int8_t>({1, 2, 2, 2});
  NDArray y = MakeFilled({1, 2, 2, 2}, kFloat32);
  NDArray wide = MakeFilled({1, 3, 2, 2}, kFloat32);
  // An output batch of 0 is less than the input's 1, so it is refused as a shape mismatch.
  NDArray no_batch = MakeFilled({0, 2, 2, 2}, kFloat32);
  const Record shape = OpError("Dequantize", "output shape does not match input shape");
  log.Clear();
  EXPECT_EQ(RunDequantize(Attrs(), {&xf, &s}, &y), -1);
  EXPECT_TRUE(log.Has(Unsupported("Dequantize", "int8, int16, int32", kFloat32)));
  log.Clear();
  // Three output channels exceed the input's two.
  EXPECT_EQ(RunDequantize(Attrs(), {&x8, &s}, &wide), -1);
  EXPECT_TRUE(log.Has(shape));
  log.Clear();
  EXPECT_EQ(RunDequantize(Attrs(), {&x8, &s}, &no_batch), -1);
  EXPECT_TRUE(log.Has(shape));
  log.Clear();
  NDArray s3 = MakeTensor<float>({3}, {1, 1, 1});
  NDArray z3 = MakeTensor<int8_t>({3}, {1, 1, 1});
  // A scale of 3 values matches neither 1 nor the 2 channels.
  EXPECT_EQ(RunDequantize(Attrs().Int("num_args", 3), {&x8, &s3, &z3}, &y), -1);
  EXPECT_TRUE(log.Has(OpError("Dequantize", "scale size must as same as channel size or be 1")));
  log.Clear();
  EXPECT_EQ(RunDequantize(Attrs().Int("num_args", 3), {&x8, &s, &z3}, &y), -1);
  EXPECT_TRUE(
      log.Has(OpError("Dequantize", "zero point size must as same as channel size or be 1")));
  log.Clear();
  NDArray z16 = MakeTensor<int16_t>({1}, {1});
  // An int16 zero point with int8 codes fails the dtype check.
  EXPECT_EQ(RunDequantize(Attrs().Int("num_args", 3), {&x8, &s, &z16}, &y), -1);
  EXPECT_TRUE(log.Has(OpError("Dequantize", "scale, zero point or output dtype error")));
  // Every Forward call on y above was refused, so its 32 bytes still hold the 0xA5 pattern.
  EXPECT_EQ(Bytes(y), std::vector<uint8_t>(32, 0xA5));
}

TEST(DequantizeTest, KernelsTakeAOneValueScale) {
  const int32_t codes[] = {1, 2, 3, 4};
  const float scale[] = {2.f};
  float out[4] = {};
  // NCHW with n 1, c_out 2, h_out 1 and w_out 2 over an unpadded input. A null zero point means 0,
  // and scale[0] = 2 serves both channels.
  dequantize::PerChannelDequantizeNCHW(codes, scale, nullptr, out, 1, 2, 1, 2, 2, 1, 2, KNo_Endian,
                                       false, false);
  EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{2, 4, 6, 8}));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
