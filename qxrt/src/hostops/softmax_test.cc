// Softmax output (type 1) and softmax-argmax-div-sum (type 12).
#include <math.h>

#include <random>

#include "hostops/hostops_test_util.h"

namespace {

using namespace hostops_test;

// ---- Type 1 -------------------------------------------------------------------

struct SoftmaxRecord {
  // The defaults describe a full version-2 record with the axis flag set and the table flag clear.
  uint32_t axis = 1, max_only = 0, table_flag = 0;
  std::vector<int8_t> table = std::vector<int8_t>(256, 0);
  int32_t f = 0, e = 0;
  // The record is cut to this many bytes, to test short records.
  size_t size = 280;
};

// Lays the record out at the offsets ReadSoftmaxParams reads: the three words at 0, 4 and 8, the
// table at 16, and f and e at 272 and 276.
std::vector<uint8_t> Params(const SoftmaxRecord& r) {
  std::vector<uint8_t> p(280, 0);
  qxrt::Store<uint32_t>(p.data(), 0, r.axis);
  qxrt::Store<uint32_t>(p.data(), 4, r.max_only);
  qxrt::Store<uint32_t>(p.data(), 8, r.table_flag);
  memcpy(p.data() + 16, r.table.data(), 256);
  qxrt::Store<int32_t>(p.data(), 272, r.f);
  qxrt::Store<int32_t>(p.data(), 276, r.e);
  p.resize(r.size);
  return p;
}

// A type-1 segment with one input and one float32 output of the given extents.
Segment Softmax(uint32_t version, const SoftmaxRecord& r, std::array<uint32_t, 4> dims,
                uint32_t in_type, std::array<uint32_t, 4> out_dims) {
  Segment s;
  s.type = 1;
  s.version_word = version;
  s.params = Params(r);
  s.inputs = {Tensor("logits", dims, in_type)};
  s.outputs = {Tensor("prob", out_dims, QXRT_ELEMENT_FLOAT32)};
  return s;
}

// The float kernel as the text gives it.
std::vector<float> FloatOracle(const std::vector<float>& x, uint64_t groups) {
  std::vector<float> y(x.size());
  // Assumes x.size() is a multiple of groups.
  const uint64_t length = x.size() / groups;
  for (uint64_t g = 0; g < groups; ++g) {
    float m = x[g * length];
    for (uint64_t j = 0; j < length; ++j) m = x[g * length + j] > m ? x[g * length + j] : m;
    float s = 0;
    // The same float operations in the same order as the kernel, so results can be compared with
    // EXPECT_EQ rather than a tolerance.
    for (uint64_t j = 0; j < length; ++j) s += expf(x[g * length + j] - m);
    for (uint64_t j = 0; j < length; ++j) y[g * length + j] = expf(x[g * length + j] - m) / s;
  }
  return y;
}

// Eight floats as (2, 2, 2, 1): the axis flag decides between 2 groups of 4 and 8 groups of 1.
TEST(HostOpsSoftmax, FloatGroupsFollowTheAxisFlag) {
  const std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f, -1.0f, 0.5f, 0.25f, 8.0f};
  SoftmaxRecord r;
  r.axis = 0;  // each batch entry's 2 x 2 x 1 values form one group
  // Version 0 reads only the first 4 bytes of the 280-byte record.
  Outcome o = RunSegment(Softmax(0x000100, r, {2, 2, 2, 1}, QXRT_ELEMENT_FLOAT32, {1, 1, 1, 8}),
                         {BytesOf(x)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  const std::vector<float> y = ValuesOf<float>(o.outputs[0]);
  EXPECT_EQ(y, FloatOracle(x, 2));
  // The first batch entry's four probabilities sum to 1.
  EXPECT_NEAR(y[0] + y[1] + y[2] + y[3], 1.0, 1e-6);

  r.axis = 1;  // each position's single value: 1.0
  // Version 1 with the table flag clear takes the float path.
  o = RunSegment(Softmax(0x010100, r, {2, 2, 2, 1}, QXRT_ELEMENT_FLOAT32, {1, 1, 1, 8}),
                 {BytesOf(x)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(ValuesOf<float>(o.outputs[0]), std::vector<float>(8, 1.0f));
}

// Random logits with seed 7 over 16 positions of 21 channels. The result is checked bit for bit
// against the oracle and within 1e-6 against a double-precision softmax.
TEST(HostOpsSoftmax, FloatAlongChannelsMatchesTheScalarRule) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
  std::vector<float> x(4 * 4 * 21);
  for (float& v : x) v = dist(rng);
  SoftmaxRecord r;
  const Outcome o = RunSegment(
      Softmax(0x020100, r, {1, 4, 4, 21}, QXRT_ELEMENT_FLOAT32, {1, 16, 1, 21}), {BytesOf(x)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  const std::vector<float> y = ValuesOf<float>(o.outputs[0]);
  EXPECT_EQ(y, FloatOracle(x, 16));
  for (int g = 0; g < 16; ++g) {
    double m = -1e300, s = 0;
    for (int j = 0; j < 21; ++j) m = std::max(m, double{x[g * 21 + j]});
    for (int j = 0; j < 21; ++j) s += exp(double{x[g * 21 + j]} - m);
    for (int j = 0; j < 21; ++j)
      EXPECT_NEAR(y[g * 21 + j], exp(double{x[g * 21 + j]} - m) / s, 1e-6);
  }
}

TEST(HostOpsSoftmax, IntegerInputsOnTheFloatPathAreDequantised) {
  // Table flag 0 under 0x010100: the int8 input goes through its shifts.
  SoftmaxRecord r;
  Segment s = Softmax(0x010100, r, {1, 1, 1, 4}, QXRT_ELEMENT_INT8, {1, 1, 1, 4});
  s.inputs[0].shifts = {1, 1, 1, 1};  // x / 2
  const std::vector<int8_t> x = {2, 4, -6, 0};
  const Outcome o = RunSegment(s, {BytesOf(x)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  // With scale 1/2, the inputs 2, 4, -6 and 0 become 1, 2, -3 and 0.
  EXPECT_EQ(ValuesOf<float>(o.outputs[0]), FloatOracle({1.0f, 2.0f, -3.0f, 0.0f}, 1));
}

TEST(HostOpsSoftmax, TableKernels) {
  std::vector<int8_t> table(256, 0);
  // Entry 255 serves each maximum, entry 254 a value one below it, and entry 0 anything 255 or
  // more below.
  table[255] = 64;
  table[254] = 32;
  table[0] = 3;
  SoftmaxRecord r;
  r.table_flag = 1;
  r.table = table;
  // Int8 group (5, 5), F = E = 0: 64 / 128 each; max-only: one value.
  Outcome o = RunSegment(Softmax(0x010100, r, {1, 1, 1, 2}, QXRT_ELEMENT_INT8, {1, 1, 1, 2}),
                         {BytesOf(std::vector<int8_t>{5, 5})});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(ValuesOf<float>(o.outputs[0]), (std::vector<float>{0.5f, 0.5f}));
  r.max_only = 1;
  // Max-only needs room for one float per group, so a one-element output is enough.
  o = RunSegment(Softmax(0x010100, r, {1, 1, 1, 2}, QXRT_ELEMENT_INT8, {1, 1, 1, 1}),
                 {BytesOf(std::vector<int8_t>{5, 5})});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(ValuesOf<float>(o.outputs[0]), (std::vector<float>{0.5f}));

  // Int32: 300 below the maximum uses entry 0; so does INT32_MIN against
  // INT32_MAX. F and E come from the record under 0x020100.
  r.max_only = 0;
  r.f = 1;
  r.e = 2;
  // First group: 1000 is the maximum, 700 is clamped to entry 0 and 999 is entry 254, giving 64, 3
  // and 32. The sum is 1 + 99 = 100, and the outputs are (64+2)/100, (3+2)/100 and (32+2)/100. The
  // second group has the same entries in a different order.
  o = RunSegment(
      Softmax(0x020100, r, {1, 1, 2, 3}, QXRT_ELEMENT_INT32, {1, 1, 2, 3}),
      {BytesOf(std::vector<int32_t>{1000, 700, 999, INT32_MIN, INT32_MAX, INT32_MAX - 1})});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  const float s0 = 1.0f + 64 + 3 + 32, s1 = 1.0f + 3 + 64 + 32;
  EXPECT_EQ(ValuesOf<float>(o.outputs[0]),
            (std::vector<float>{66 / s0, 5 / s0, 34 / s0, 5 / s1, 66 / s1, 34 / s1}));

  // Max-only over an empty group: (table[255] + E) / F.
  std::vector<float> y(2, -1.0f);
  // Dims (1, 2, 1, 0) with the axis flag set give 2 groups of length 0. The null input is never
  // read, and each group gets (64 + 0) / 4 = 16.
  qxrtCalculateSoftmaxTableInt8(nullptr, {1, 2, 1, 0}, y.data(), 1, 1, table.data(), 4, 0);
  EXPECT_EQ(y, (std::vector<float>{16.0f, 16.0f}));
}

TEST(HostOpsSoftmax, OnlyTheValuesWrittenReachTheDevice) {
  // Max-only writes one value per group; on a split board the rest of the
  // staging view must not be copied over the output.
  InChild([] {
    // Runs in a child process so the split address space does not affect other tests.
    UseSplitAddressSpace();
    std::vector<int8_t> table(256, 0);
    table[255] = 64;
    SoftmaxRecord r;
    r.table_flag = 1;
    r.max_only = 1;
    r.table = table;
    // The output holds 4 floats, but max-only over one group writes only the first.
    const Outcome o =
        RunSegment(Softmax(0x010100, r, {1, 1, 1, 2}, QXRT_ELEMENT_INT8, {1, 1, 1, 4}),
                   {BytesOf(std::vector<int8_t>{5, 5})});
    ASSERT_EQ(o.status, qxrtSuccess) << o.err;
    EXPECT_EQ(ValuesOf<float>(o.outputs[0])[0], 0.5f);
    // The other 12 bytes must keep the 0xEE fill they held before the run.
    EXPECT_TRUE(AllBytes(std::vector<uint8_t>(o.outputs[0].begin() + 4, o.outputs[0].end()), 0xEE));
  });
}

TEST(HostOpsSoftmax, VersionRule) {
  std::vector<int8_t> table(256, 0);
  table[255] = 10;
  SoftmaxRecord r;
  r.table = table;
  r.f = 10;  // read only under 0x020100
  const std::vector<int8_t> x = {1, 1};
  // Table flag set: 0x030100 is refused; 0x7F020105 reads as 0x020100.
  r.table_flag = 1;
  Outcome o =
      RunSegment(Softmax(0x030100, r, {1, 1, 1, 2}, QXRT_ELEMENT_INT8, {1, 1, 1, 2}), {BytesOf(x)});
  // A refused version leaves the output unwritten.
  EXPECT_EQ(o.status, qxrtErrorIncompatibleVersion);
  EXPECT_TRUE(AllBytes(o.outputs[0], 0xEE));
  o = RunSegment(Softmax(0x7F020105, r, {1, 1, 1, 2}, QXRT_ELEMENT_INT8, {1, 1, 1, 2}),
                 {BytesOf(x)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  // Both values use entry 255 = 10. The sum is f + 10 + 10 = 30, which shows that f was read under
  // the masked version.
  EXPECT_EQ(ValuesOf<float>(o.outputs[0]), (std::vector<float>{10 / 30.0f, 10 / 30.0f}));
  // Table flag clear: 0x030100 runs the float path.
  r.table_flag = 0;
  // The same refused version passes when the table flag is clear.
  o = RunSegment(Softmax(0x030100, r, {1, 1, 1, 2}, QXRT_ELEMENT_FLOAT32, {1, 1, 1, 2}),
                 {BytesOf(std::vector<float>{0.0f, 0.0f})});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(ValuesOf<float>(o.outputs[0]), (std::vector<float>{0.5f, 0.5f}));
  // 0x000100 reads only the axis flag and takes float input only.
  o = RunSegment(Softmax(0x000100, r, {1, 1, 1, 2}, QXRT_ELEMENT_INT8, {1, 1, 1, 2}), {BytesOf(x)});
  EXPECT_EQ(o.status, qxrtErrorIllegalElementType);
  // The table path refuses float32 input.
  r.table_flag = 1;
  o = RunSegment(Softmax(0x010100, r, {1, 1, 1, 2}, QXRT_ELEMENT_FLOAT32, {1, 1, 1, 2}),
                 {BytesOf(std::vector<float>{0.0f, 0.0f})});
  EXPECT_EQ(o.status, qxrtErrorIllegalElementType);
}

// Record lengths are tested at each boundary (4, 12, 272 and 280 bytes) and one byte below. A
// short record is refused as an incompatible version, leaves the output untouched and logs no
// error line.
TEST(HostOpsSoftmax, ParameterRecordSizes) {
  const struct {
    uint32_t version, table_flag;
    size_t size;
    enumqxrtError status;
  } kCases[] = {
      {0x000100, 0, 0, qxrtErrorIncompatibleVersion},
      {0x000100, 0, 4, qxrtSuccess},
      {0x010100, 0, 0, qxrtErrorIncompatibleVersion},
      {0x010100, 0, 11, qxrtErrorIncompatibleVersion},
      {0x010100, 0, 12, qxrtSuccess},
      {0x010100, 1, 271, qxrtErrorIncompatibleVersion},
      {0x010100, 1, 272, qxrtSuccess},
      {0x020100, 1, 279, qxrtErrorIncompatibleVersion},
      {0x020100, 1, 280, qxrtSuccess},
  };
  for (const auto& c : kCases) {
    SoftmaxRecord r;
    r.table_flag = c.table_flag;
    r.size = c.size;
    // Version 0 and the float path accept only float32, and the table path refuses it, so the
    // input type follows the flag.
    const uint32_t type = c.table_flag != 0 ? QXRT_ELEMENT_INT8 : QXRT_ELEMENT_FLOAT32;
    const Outcome o = RunSegment(Softmax(c.version, r, {1, 1, 1, 4}, type, {1, 1, 1, 4}),
                                 {std::vector<uint8_t>(16, 0)});
    EXPECT_EQ(o.status, c.status) << std::hex << c.version << " " << std::dec << c.size;
    if (c.status != qxrtSuccess) {
      EXPECT_TRUE(AllBytes(o.outputs[0], 0xEE));
      EXPECT_FALSE(HasAnyErrorLine(o.err));
    }
  }
}

TEST(HostOpsSoftmax, CountsAndOutputsAreChecked) {
  SoftmaxRecord r;
  const Segment base = Softmax(0x000100, r, {1, 1, 1, 4}, QXRT_ELEMENT_FLOAT32, {1, 1, 1, 4});
  const std::vector<uint8_t> x(16, 0);
  Segment two_outputs = base;
  two_outputs.outputs.push_back(base.outputs[0]);
  Outcome o = RunSegment(two_outputs, {x});
  EXPECT_EQ(o.status, qxrtErrorIllegalCPUOperator);
  // The log line must be followed by two reports of the error code, with any lines in between.
  EXPECT_TRUE(HasErrorLine(o.err, "can not handle multi-input softmax.")) << o.err;
  EXPECT_TRUE(qxrt_test::Matches(
      o.err, "\\) +can not handle multi-input softmax\\.\n" +
                 qxrt_test::ReportPattern("qxrtErrorIllegalCPUOperator") + "(.*\n)*" +
                 qxrt_test::ReportPattern("qxrtErrorIllegalCPUOperator")))
      << o.err;

  Segment two_inputs = base;
  two_inputs.inputs.push_back(base.inputs[0]);
  o = RunSegment(two_inputs, {x, x});
  EXPECT_EQ(o.status, qxrtErrorIllegalCPUOperator);
  // The input-count refusal logs nothing before its report.
  EXPECT_FALSE(HasAnyErrorLine(o.err.substr(0, o.err.find("qxrtErrorIllegalCPUOperator"))))
      << o.err;

  Segment blocked = base;
  blocked.outputs[0].layout = NHCW_8W4C;
  blocked.outputs[0].aligned = blocked.outputs[0].valid = {1, 1, 8, 4};
  o = RunSegment(blocked, {x});
  EXPECT_EQ(o.status, qxrtErrorIllegalCPUOperator);
  EXPECT_TRUE(HasErrorLine(o.err, "can not handle non-native output softmax.")) << o.err;

  Segment padded = base;
  // Aligned 8 against valid 4 is refused by the padding check before any parameter is read.
  padded.outputs[0].aligned = {1, 1, 1, 8};
  o = RunSegment(padded, {x});
  EXPECT_EQ(o.status, qxrtErrorIllegalCPUOperator);
  EXPECT_TRUE(AllBytes(o.outputs[0], 0xEE));

  Segment short_output = base;
  // Three floats cannot hold the four that full mode writes.
  short_output.outputs[0] = Tensor("prob", {1, 1, 1, 3}, QXRT_ELEMENT_FLOAT32);
  o = RunSegment(short_output, {x});
  EXPECT_EQ(o.status, qxrtErrorIllegalCPUOperator);
  EXPECT_TRUE(AllBytes(o.outputs[0], 0xEE));
  EXPECT_FALSE(HasAnyErrorLine(o.err.substr(0, o.err.find("qxrtErrorIllegalCPUOperator"))));

  Segment int32_output = base;
  int32_output.outputs[0].type = QXRT_ELEMENT_INT32;
  EXPECT_EQ(RunSegment(int32_output, {x}).status, qxrtErrorIllegalElementType);
  Segment int16_input = base;
  int16_input.inputs[0].type = QXRT_ELEMENT_INT16;
  EXPECT_EQ(RunSegment(int16_input, {x}).status, qxrtErrorIllegalElementType);
  // Called directly on a segment of another type.
  Segment other = base;
  other.type = 5;
  // Passing the entry point bypasses dispatch, so the function's own type check is exercised.
  EXPECT_EQ(RunSegment(other, {x}, &qxrtRunCpuSegmentSoftmaxOutput).status,
            qxrtErrorIllegalCPUOperator);
}

// ---- Type 12 --------------------------------------------------------------------

std::vector<uint8_t> DivSumParams(uint32_t mode, int32_t o, int32_t t) {
  // The 12-byte version-2 record: mode, o and t as 32-bit words.
  return BytesOf(std::vector<int32_t>{static_cast<int32_t>(mode), o, t});
}

// Numerators (1, 2, 2, C) int8 NHWC, sums (1, 2, 2, 1) int32.
Segment DivSum(uint32_t version, std::vector<uint8_t> params, uint32_t channels) {
  Segment s;
  s.type = 12;
  s.version_word = version;
  s.params = std::move(params);
  s.inputs = {Tensor("num", {1, 2, 2, channels}, QXRT_ELEMENT_INT8),
              Tensor("sum", {1, 2, 2, 1}, QXRT_ELEMENT_INT32)};
  s.inputs[0].shifts = std::vector<uint8_t>(channels, 1);  // s0 = 1/2
  s.inputs[1].shifts = {static_cast<uint8_t>(-2)};         // s1 = 4
  // Four positions times the channel count covers mode 0's output.
  s.outputs = {Tensor("y", {1, 1, 1, 4 * channels}, QXRT_ELEMENT_FLOAT32)};
  return s;
}

// The kernel's float steps in the same order, so EXPECT_EQ can be used. t + num cannot overflow
// with these values.
std::vector<float> DivSumOracle(const std::vector<int8_t>& num, const std::vector<int32_t>& sums,
                                uint32_t channels, uint32_t mode, int32_t o, int32_t t,
                                float s0 = 0.5f, float s1 = 4.0f) {
  std::vector<float> y;
  for (size_t p = 0; p < sums.size(); ++p) {
    const float d = static_cast<float>(sums[p]) * s1 + static_cast<float>(o) * s0;
    for (uint32_t c = mode == 0 ? 0 : 1; c < (mode == 0 ? channels : 2); ++c)
      y.push_back(static_cast<float>(t + num[p * channels + c]) * s0 / d);
  }
  return y;
}

TEST(HostOpsSoftmaxDivSum, ModesAndVersions) {
  // Position 0 in mode 0 with o = 6 and t = -2: d = 3*4 + 6*0.5 = 15, and channel 0 gives (10 - 2)
  // * 0.5 / 15.
  const std::vector<int8_t> num = {10, 20, 30, -40, 50, 60, 70, 80};
  const std::vector<int32_t> sums = {3, 5, 7, 9};
  Outcome o =
      RunSegment(DivSum(0x020100, DivSumParams(0, 6, -2), 2), {BytesOf(num), BytesOf(sums)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(ValuesOf<float>(o.outputs[0]), DivSumOracle(num, sums, 2, 0, 6, -2));
  // Mode 1: only channel 1, one value per position.
  o = RunSegment(DivSum(0x020100, DivSumParams(1, 6, -2), 2), {BytesOf(num), BytesOf(sums)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  std::vector<float> y = ValuesOf<float>(o.outputs[0]);
  // Mode 1 writes four values; the rest of the eight-float output is not compared.
  y.resize(4);
  EXPECT_EQ(y, DivSumOracle(num, sums, 2, 1, 6, -2));
  // 0x000100 without a record: mode 1, o = t = 0; with a record: 52.
  o = RunSegment(DivSum(0x000100, {}, 2), {BytesOf(num), BytesOf(sums)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  y = ValuesOf<float>(o.outputs[0]);
  y.resize(4);
  EXPECT_EQ(y, DivSumOracle(num, sums, 2, 1, 0, 0));
  EXPECT_EQ(
      RunSegment(DivSum(0x000100, DivSumParams(0, 0, 0), 2), {BytesOf(num), BytesOf(sums)}).status,
      qxrtErrorIncompatibleVersion);
  // 0x010100: mode from the record, o = t = 0; it needs one.
  o = RunSegment(DivSum(0x010100, DivSumParams(0, 6, 6), 2), {BytesOf(num), BytesOf(sums)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(ValuesOf<float>(o.outputs[0]), DivSumOracle(num, sums, 2, 0, 0, 0));
  const struct {
    uint32_t version;
    size_t size;
  } kRefused[] = {{0x010100, 0}, {0x010100, 3}, {0x020100, 11}, {0x030100, 12}};
  for (const auto& c : kRefused) {
    std::vector<uint8_t> p = DivSumParams(0, 0, 0);
    p.resize(c.size);
    o = RunSegment(DivSum(c.version, p, 2), {BytesOf(num), BytesOf(sums)});
    EXPECT_EQ(o.status, qxrtErrorIncompatibleVersion);
    EXPECT_TRUE(AllBytes(o.outputs[0], 0xEE));
  }
}

TEST(HostOpsSoftmaxDivSum, BigEndianSumsAndLargeShifts) {
  const std::vector<int8_t> num = {1, 2, 3, 4};
  const std::vector<int32_t> sums = {3, 5, 7, 9};
  std::vector<int32_t> swapped;
  // The sums are stored byte-swapped, and the big-endian flag makes the kernel swap them back.
  for (int32_t v : sums)
    swapped.push_back(static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))));
  Segment s = DivSum(0x020100, DivSumParams(0, 0, 0), 1);
  s.inputs[1].flags = QXRT_FEATURE_FLAG_BIG_ENDIAN;
  Outcome o = RunSegment(s, {BytesOf(num), BytesOf(swapped)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(ValuesOf<float>(o.outputs[0]), DivSumOracle(num, sums, 1, 0, 0, 0));
  // Shift 35 is 35 mod 32 = 3: scale 1/8; shift -128 gives 2^0.
  s = DivSum(0x020100, DivSumParams(0, 0, 0), 1);
  s.inputs[0].shifts = {35};
  s.inputs[1].shifts = {static_cast<uint8_t>(-128)};
  o = RunSegment(s, {BytesOf(num), BytesOf(sums)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(ValuesOf<float>(o.outputs[0]), DivSumOracle(num, sums, 1, 0, 0, 0, 0.125f, 1.0f));
}

TEST(HostOpsSoftmaxDivSum, BlockedLayouts) {
  // Input 0 in NHCW_8W4C over (1, 2, 8, 8), input 1 in NCHW_8C with C_al 8.
  Segment s;
  s.type = 12;
  s.version_word = 0x020100;
  s.params = DivSumParams(0, 1, 2);
  s.inputs = {Tensor("num", {1, 2, 8, 8}, QXRT_ELEMENT_INT8, NHCW_8W4C),
              Tensor("sum", {1, 2, 8, 8}, QXRT_ELEMENT_INT32, NCHW_8C)};
  // The valid extents are smaller than the aligned (1, 2, 8, 8), so the offsets must use the
  // aligned extents.
  s.inputs[0].valid = {1, 2, 3, 5};
  s.inputs[1].valid = {1, 2, 3, 1};
  // Shift 0 gives scale 1 for both inputs, so d is the sum plus o = 1.
  s.inputs[0].shifts = std::vector<uint8_t>(5, 0);
  s.inputs[1].shifts = {0};
  s.outputs = {Tensor("y", {1, 1, 1, 30}, QXRT_ELEMENT_FLOAT32)};
  std::vector<int8_t> num(128);
  for (int k = 0; k < 128; ++k) num[k] = static_cast<int8_t>(k - 64);
  std::vector<int32_t> sums(128);
  for (int k = 0; k < 128; ++k) sums[k] = 100 + k;
  const Outcome o = RunSegment(s, {BytesOf(num), BytesOf(sums)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  std::vector<float> expected;
  for (int h = 0; h < 2; ++h) {
    for (int w = 0; w < 3; ++w) {
      const float d = static_cast<float>(sums[(h * 8 + w) * 8]) + 1.0f;
      for (int c = 0; c < 5; ++c) {
        // The NHCW_8W4C offset with H = 2, C/4 = 2 and W = 8. For example, h = 1, w = 2, c = 4
        // reads num[104].
        const int at = (h * 2 + c / 4) * 32 + w * 4 + c % 4;
        expected.push_back(static_cast<float>(2 + num[at]) / d);
      }
    }
  }
  EXPECT_EQ(ValuesOf<float>(o.outputs[0]), expected);
}

TEST(HostOpsSoftmaxDivSum, RefusedShapes) {
  const std::vector<uint8_t> num(8, 1), sums(16, 1);
  Segment one_input = DivSum(0x020100, DivSumParams(0, 0, 0), 2);
  one_input.inputs.pop_back();
  Segment no_output = DivSum(0x020100, DivSumParams(0, 0, 0), 2);
  no_output.outputs.clear();
  // Mode 1 needs exactly two numerator channels.
  Segment mode1_one_channel = DivSum(0x020100, DivSumParams(1, 0, 0), 1);
  Segment short_output = DivSum(0x020100, DivSumParams(0, 0, 0), 2);
  // Seven floats cannot hold mode 0's eight.
  short_output.outputs[0] = Tensor("y", {1, 1, 1, 7}, QXRT_ELEMENT_FLOAT32);
  Segment wide_sums = DivSum(0x020100, DivSumParams(0, 0, 0), 2);
  // A sum input with two valid channels fails the shape check.
  wide_sums.inputs[1] = Tensor("sum", {1, 2, 2, 2}, QXRT_ELEMENT_INT32);
  Segment int16_sums = DivSum(0x020100, DivSumParams(0, 0, 0), 2);
  int16_sums.inputs[1].type = QXRT_ELEMENT_INT16;
  const std::pair<Segment, enumqxrtError> kCases[] = {
      {one_input, qxrtErrorIllegalCPUOperator},         {no_output, qxrtErrorIllegalCPUOperator},
      {mode1_one_channel, qxrtErrorIllegalCPUOperator}, {short_output, qxrtErrorIllegalCPUOperator},
      {wide_sums, qxrtErrorIllegalCPUOperator},         {int16_sums, qxrtErrorIllegalElementType}};
  for (const auto& c : kCases) {
    const Outcome o = RunSegment(c.first, {num, sums});
    EXPECT_EQ(o.status, c.second);
    // No refused case writes any output.
    for (const auto& out : o.outputs) EXPECT_TRUE(AllBytes(out, 0xEE));
  }
}

// An input whose shift values run along N with a valid N of 0 has no shift
// to read: its (patched) table offset points far outside the record, and the
// operator refuses before reading it.
TEST(HostOpsSoftmaxDivSum, InputsWithoutShiftValuesAreRefused) {
  // Each input in turn loses its shift values.
  for (uint32_t empty = 0; empty < 2; ++empty) {
    Segment s = DivSum(0x020100, DivSumParams(0, 0, 0), 2);
    s.inputs[empty].flags |= QXRT_FEATURE_FLAG_QUANT_ALONG_N;
    // Valid N = 0 with shift values along N leaves that input with zero shift values.
    s.inputs[empty].valid[0] = 0;
    Harness h(s);
    ASSERT_EQ(h.error, qxrtSuccess);
    h.WriteOutput(0, std::vector<uint8_t>(StoredBytes(s.outputs[0]), 0xEE));
    const uint8_t* record = nullptr;
    qxrt_feature_handle_t handle = h.InputHandle(empty);
    // quant_offset is patched in the handle's feature record so that a read of the shift table
    // would land far away. The count check must refuse first.
    ASSERT_EQ(qxrtInternalGetFeatureInfoFromHandle(&record, &handle), qxrtSuccess);
    const int32_t far = 0x40000000;
    memcpy(const_cast<uint8_t*>(record) + offsetof(qxrt_feature_info_t, quant_offset), &far,
           sizeof far);
    enumqxrtError status = qxrtSuccess;
    const std::string err =
        vrt_testing::CaptureStderr([&] { status = h.Run(&qxrtRunCpuSegmentSoftmaxArgmaxDivSum); });
    EXPECT_EQ(status, qxrtErrorIllegalCPUOperator) << empty;
    // Input 0 has two shifts (one per channel) and input 1 one, so the emptied input shows 0 and
    // the other its count.
    EXPECT_TRUE(HasErrorLine(err, empty == 0
                                      ? "softmax_argmax_div_sum input without shift values (0, 1)"
                                      : "softmax_argmax_div_sum input without shift values (2, 0)"))
        << err;
    EXPECT_TRUE(AllBytes(h.ReadOutput(0), 0xEE)) << empty;
  }
}

}  // namespace
