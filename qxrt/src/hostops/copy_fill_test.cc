// Copy-fill and stepwise fit.
#include <random>

#include "hostops/hostops_test_util.h"

namespace {

using namespace hostops_test;

// ---- Stepwise fit ------------------------------------------------------------

std::vector<uint8_t> StepwiseParams(const std::vector<int8_t>& table, size_t size = 1276) {
  // The record is 1276 bytes of filler with the 256-entry table in its last 256 bytes, at 1020 ..
  // 1275; a smaller size drops the end of the table, so 1275 leaves out entry 255.
  std::vector<uint8_t> p(size, 0x77);
  for (size_t k = 0; k < 256 && 1020 + k < size; ++k) p[1020 + k] = static_cast<uint8_t>(table[k]);
  return p;
}

// A table whose entry i is 3 * i (wrapping), distinct for neighbours.
std::vector<int8_t> Table() {
  std::vector<int8_t> t(256);
  // Entry i holds 3 * i + 1 cut to int8, so i = 100 gives 301, stored as 45; neighbouring entries
  // differ by 3, so an index off by one shows up as a wrong value.
  for (int i = 0; i < 256; ++i) t[i] = static_cast<int8_t>(3 * i + 1);
  return t;
}

Segment Stepwise(uint32_t in_type, std::array<uint32_t, 4> dims = {1, 1, 2, 4}) {
  Segment s;
  s.type = 10;
  s.params = StepwiseParams(Table());
  s.inputs = {Tensor("x", dims, in_type)};
  s.outputs = {Tensor("y", dims, QXRT_ELEMENT_INT8)};
  return s;
}

TEST(HostOpsStepwiseFit, Int8ValuesSelectTheirEntry) {
  const std::vector<int8_t> x = {-128, 0, 127, -1, 1, 5, -100, 64};
  const Outcome o = RunSegment(Stepwise(QXRT_ELEMENT_INT8), {BytesOf(x)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  const std::vector<int8_t> table = Table();
  std::vector<int8_t> expected;
  // Each int8 value v selects entry v + 128, so -128 picks entry 0 and 127 picks entry 255.
  for (int8_t v : x) expected.push_back(table[v + 128]);
  EXPECT_EQ(ValuesOf<int8_t>(o.outputs[0]), expected);
  EXPECT_EQ(o.err, "");
}

TEST(HostOpsStepwiseFit, Int32ValuesSaturateToInt8First) {
  const std::vector<int32_t> x = {-1000, 5, 1000, -128, 127, INT32_MIN, INT32_MAX, 0};
  const Outcome o = RunSegment(Stepwise(QXRT_ELEMENT_INT32), {BytesOf(x)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  const std::vector<int8_t> t = Table();
  // Values saturate to [-128, 127] before the look-up: -1000 and INT32_MIN reach entry 0, 1000 and
  // INT32_MAX reach entry 255, 5 reaches 133 and 0 reaches 128.
  EXPECT_EQ(ValuesOf<int8_t>(o.outputs[0]),
            (std::vector<int8_t>{t[0], t[133], t[255], t[0], t[255], t[0], t[255], t[128]}));
}

TEST(HostOpsStepwiseFit, MapsTheAlignedElementsInStoredOrder) {
  Segment s = Stepwise(QXRT_ELEMENT_INT8);
  s.inputs[0].valid = {1, 1, 1, 3};  // padding is mapped too
  s.inputs[0].layout = NHCW_8W4C;    // and the layout is not consulted
  // The aligned shape holds 1 x 1 x 8 x 4 = 32 bytes, and all 32 are mapped one for one, though
  // only 3 are valid.
  s.inputs[0].aligned = {1, 1, 8, 4};
  s.outputs[0] = Tensor("y", {1, 1, 8, 4}, QXRT_ELEMENT_INT8);
  std::vector<int8_t> x(32);
  // k * 7 - 100 spans -100 .. 117 for k in 0 .. 31, so each input byte selects a different entry.
  for (int k = 0; k < 32; ++k) x[k] = static_cast<int8_t>(k * 7 - 100);
  const Outcome o = RunSegment(s, {BytesOf(x)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  const std::vector<int8_t> t = Table();
  for (int k = 0; k < 32; ++k) EXPECT_EQ(static_cast<int8_t>(o.outputs[0][k]), t[x[k] + 128]);
}

TEST(HostOpsStepwiseFit, RefusalsWriteNothing) {
  struct Case {
    const char* what;
    Segment segment;
    enumqxrtError status;
  };
  std::vector<Case> cases;
  cases.push_back({"float32 input", Stepwise(QXRT_ELEMENT_FLOAT32), qxrtErrorIllegalCPUOperator});
  // Aligned byte sizes come in units of 16: A = 32 against 16 stored bytes.
  Segment short_output = Stepwise(QXRT_ELEMENT_INT8, {1, 1, 2, 16});
  short_output.outputs[0] = Tensor("y", {1, 1, 1, 16}, QXRT_ELEMENT_INT8);
  cases.push_back({"output below A bytes", short_output, qxrtErrorIllegalCPUOperator});
  Segment short_record = Stepwise(QXRT_ELEMENT_INT8);
  short_record.params = StepwiseParams(Table(), 1275);
  cases.push_back({"1275-byte record", short_record, qxrtErrorIncompatibleVersion});
  Segment no_output = Stepwise(QXRT_ELEMENT_INT8);
  no_output.outputs.clear();
  cases.push_back({"no output", no_output, qxrtErrorIllegalCPUOperator});
  for (const Case& c : cases) {
    // Every case runs on 64 bytes of ones, enough for the largest input shape here, so only the
    // refused condition differs between cases.
    const Outcome o = RunSegment(c.segment, {std::vector<uint8_t>(64, 1)});
    EXPECT_EQ(o.status, c.status) << c.what;
    EXPECT_FALSE(HasAnyErrorLine(o.err)) << c.what;
    // A refused segment prints no error line and leaves each output holding the byte it had before
    // the run.
    for (const auto& out : o.outputs) EXPECT_TRUE(AllBytes(out, 0xEE)) << c.what;
  }
}

TEST(HostOpsStepwiseFit, LargeInputsMatchTheByteRule) {
  // Large inputs take two values per look-up; any alignment, any tail.
  std::mt19937 rng(9);
  // 2^18 + 13 = 262157 elements: an odd count leaves a tail after any pairing of values.
  const size_t count = (size_t{1} << 18) + 13;
  // Both vectors are used from element 1, so the kernel gets pointers off their natural alignment,
  // and y[0] is a guard that must stay 0.
  std::vector<int8_t> x(count + 1), y(count + 1, 0), table = Table();
  for (int8_t& v : x) v = static_cast<int8_t>(rng());
  qxrtCalculateStepwiseFitInt8(x.data() + 1, count, table.data(), y.data() + 1);
  for (size_t k = 0; k < count; ++k) ASSERT_EQ(y[k + 1], table[x[k + 1] + 128]) << k;
  EXPECT_EQ(y[0], 0);
}

// ---- Copy-fill ----------------------------------------------------------------------

struct Window {
  // Start coordinates in input 0 and in input 1 and the extent, four int32 axes each, plus an
  // offset added to every copied value.
  std::array<int32_t, 4> source{}, destination{}, extent{};
  int32_t offset = 0;
};

std::vector<uint8_t> CopyFillParams(const Window& w) {
  std::vector<int32_t> p;
  // The record is 13 int32 words, 52 bytes: source, destination, extent, then the offset.
  for (auto* a : {&w.source, &w.destination, &w.extent}) p.insert(p.end(), a->begin(), a->end());
  p.push_back(w.offset);
  return BytesOf(p);
}

Segment CopyFill(const Window& w, std::array<uint32_t, 4> d0, uint32_t t0,
                 std::array<uint32_t, 4> d1, uint32_t t1) {
  Segment s;
  s.type = 8;
  s.params = CopyFillParams(w);
  s.inputs = {Tensor("src", d0, t0), Tensor("dst", d1, t1)};
  // Input 1 carries the destination's prior contents and the output shares its shape and type, so
  // elements outside the run keep input 1's values.
  s.outputs = {Tensor("out", d1, t1)};
  return s;
}

// The oracle: k consecutive elements of input 0 from the dense source index,
// offset added in int32 and wrapped to the destination type.
std::vector<int32_t> CopyFillOracle(const Window& w, const std::vector<int32_t>& src,
                                    std::array<uint32_t, 4> d0, std::vector<int32_t> dst,
                                    std::array<uint32_t, 4> d1, int bits) {
  auto index = [](const std::array<int32_t, 4>& at, const std::array<uint32_t, 4>& d) {
    // Dense row-major index of a coordinate, e.g. {0, 1, 1, 2} in a 1 x 2 x 2 x 3 shape gives ((0
    // * 2 + 1) * 2 + 1) * 3 + 2 = 11.
    return ((static_cast<int64_t>(at[0]) * d[1] + at[1]) * d[2] + at[2]) * d[3] + at[3];
  };
  // The run length is the product of the extents, taken in int64 so large extents do not overflow
  // here.
  const int64_t k = int64_t{w.extent[0]} * w.extent[1] * w.extent[2] * w.extent[3];
  const int64_t s = index(w.source, d0), d = index(w.destination, d1);
  for (int64_t i = 0; i < k; ++i) {
    // Adding as uint32 wraps modulo 2^32 with no signed overflow; with bits == 8 the sum is then
    // cut to its low byte before being stored back as int32.
    const uint32_t v = static_cast<uint32_t>(src[s + i]) + static_cast<uint32_t>(w.offset);
    dst[d + i] = bits == 8 ? static_cast<int8_t>(v) : static_cast<int32_t>(v);
  }
  return dst;
}

TEST(HostOpsCopyFill, CopiesConsecutiveValuesWithTheOffset) {
  const std::array<uint32_t, 4> d0 = {1, 1, 1, 5}, d1 = {1, 2, 2, 3};
  const std::vector<int32_t> src = {10, 11, 12, 13, 14};
  std::vector<int32_t> dst(12);
  for (int k = 0; k < 12; ++k) dst[k] = 100 + k;
  Window w;
  w.source = {0, 0, 0, 2};
  w.destination = {0, 1, 0, 1};
  w.extent = {1, 1, 1, 3};
  // Offsets 0 and 5 show that the offset is added to each copied value.
  for (int32_t offset : {0, 5}) {
    w.offset = offset;
    const Outcome o = RunSegment(CopyFill(w, d0, QXRT_ELEMENT_INT32, d1, QXRT_ELEMENT_INT32),
                                 {BytesOf(src), BytesOf(dst)});
    ASSERT_EQ(o.status, qxrtSuccess) << o.err;
    EXPECT_EQ(ValuesOf<int32_t>(o.outputs[0]), CopyFillOracle(w, src, d0, dst, d1, 32));
  }
  // Values 2, 3, 4 land in consecutive destination elements (6, 7, 8).
  w.offset = 0;
  std::vector<int32_t> expected = dst;
  // Source start {0, 0, 0, 2} is index 2 and destination start {0, 1, 0, 1} is index ((0 * 2 + 1)
  // * 2 + 0) * 3 + 1 = 7, so source values 12, 13, 14 fill elements 7, 8 and 9.
  expected[7] = 12;
  expected[8] = 13;
  expected[9] = 14;
  EXPECT_EQ(CopyFillOracle(w, src, d0, dst, d1, 32), expected);
}

TEST(HostOpsCopyFill, AWindowIsARunNotARectangle) {
  const std::array<uint32_t, 4> d = {1, 2, 2, 3};
  std::vector<int8_t> src(12), dst(12, 0);
  for (int k = 0; k < 12; ++k) src[k] = static_cast<int8_t>(k + 1);
  Window w;
  // Extent 1 x 2 x 2 x 1 names four elements; as a rectangle at channel 0 it would touch elements
  // 0, 3, 6 and 9, but the run copies elements 0 .. 3.
  w.extent = {1, 2, 2, 1};
  const Outcome o = RunSegment(CopyFill(w, d, QXRT_ELEMENT_INT8, d, QXRT_ELEMENT_INT8),
                               {BytesOf(src), BytesOf(dst)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(ValuesOf<int8_t>(o.outputs[0]),
            (std::vector<int8_t>{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(HostOpsCopyFill, ConvertsWithWrapAndPadsTheOutput) {
  Window w;
  w.extent = {1, 1, 1, 2};
  w.offset = -1;
  // The source is two int32 values and the destination three int8 ones, so the run converts across
  // types and element 2 keeps input 1's value.
  Segment s = CopyFill(w, {1, 1, 1, 2}, QXRT_ELEMENT_INT32, {1, 1, 1, 3}, QXRT_ELEMENT_INT8);
  s.outputs[0].aligned = {1, 1, 1, 16};  // written back padded with zeros
  const Outcome o = RunSegment(
      s, {BytesOf(std::vector<int32_t>{301, INT32_MIN}), BytesOf(std::vector<int8_t>{7, 8, 9})});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  std::vector<uint8_t> expected(16, 0);
  expected[0] = 44;    // 300 wraps to 44
  expected[1] = 0xFF;  // INT32_MIN - 1 wraps to INT32_MAX, then to -1
  expected[2] = 9;
  EXPECT_EQ(o.outputs[0], expected);
}

TEST(HostOpsCopyFill, BadWindowsAndShapesWriteNothing) {
  const std::array<uint32_t, 4> d0 = {1, 1, 1, 5}, d1 = {1, 1, 2, 4};
  auto window = [](std::array<int32_t, 4> src, std::array<int32_t, 4> dst,
                   std::array<int32_t, 4> ext) {
    Window w;
    w.source = src;
    w.destination = dst;
    w.extent = ext;
    return w;
  };
  // An extent of 2^20 on every axis names 2^80 elements, beyond int64, and a start of INT32_MAX on
  // every axis overflows the destination index.
  const struct {
    const char* what;
    Window w;
  } kCases[] = {
      {"negative destination start", window({0, 0, 0, 0}, {0, 0, -1, 0}, {1, 1, 1, 1})},
      {"source start + extent beyond input 0", window({0, 0, 0, 3}, {0, 0, 0, 0}, {1, 1, 1, 3})},
      {"negative extent", window({0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, -1})},
      {"negative source start", window({0, 0, 0, -1}, {0, 0, 0, 0}, {1, 1, 1, 1})},
      {"extent 2^20 everywhere",
       window({0, 0, 0, 0}, {0, 0, 0, 0}, {1 << 20, 1 << 20, 1 << 20, 1 << 20})},
      {"destination beyond input 1", window({0, 0, 0, 0}, {0, 0, 1, 2}, {1, 1, 1, 3})},
      {"huge destination start",
       window({0, 0, 0, 0}, {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, {1, 1, 1, 1})},
  };
  // Input 0 holds 5 int8 elements and input 1 holds 8, matching d0 and d1; each window above
  // breaks a bound or overflows an index and must leave the output untouched.
  for (const auto& c : kCases) {
    const Outcome o = RunSegment(CopyFill(c.w, d0, QXRT_ELEMENT_INT8, d1, QXRT_ELEMENT_INT8),
                                 {std::vector<uint8_t>(5, 1), std::vector<uint8_t>(8, 2)});
    EXPECT_EQ(o.status, qxrtErrorIllegalCPUOperator) << c.what;
    EXPECT_TRUE(AllBytes(o.outputs[0], 0xEE)) << c.what;
  }
  Window ok = window({0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1});
  Segment type_mismatch = CopyFill(ok, d0, QXRT_ELEMENT_INT8, d1, QXRT_ELEMENT_INT8);
  // The output must match input 1 in type and in valid shape, and a segment with a single input is
  // refused too.
  type_mismatch.outputs[0].type = QXRT_ELEMENT_INT16;
  Segment dims_mismatch = CopyFill(ok, d0, QXRT_ELEMENT_INT8, d1, QXRT_ELEMENT_INT8);
  dims_mismatch.outputs[0].valid = {1, 1, 1, 8};
  Segment one_input = CopyFill(ok, d0, QXRT_ELEMENT_INT8, d1, QXRT_ELEMENT_INT8);
  one_input.inputs.pop_back();
  Segment short_record = CopyFill(ok, d0, QXRT_ELEMENT_INT8, d1, QXRT_ELEMENT_INT8);
  // 48 bytes leave twelve words, one short of the 13-word record; this is the only shape refused
  // as a version mismatch rather than as an illegal operator.
  short_record.params.resize(48);
  const std::pair<Segment, enumqxrtError> kShapes[] = {
      {type_mismatch, qxrtErrorIllegalCPUOperator},
      {dims_mismatch, qxrtErrorIllegalCPUOperator},
      {one_input, qxrtErrorIllegalCPUOperator},
      {short_record, qxrtErrorIncompatibleVersion}};
  for (const auto& c : kShapes) {
    const Outcome o = RunSegment(c.first, {std::vector<uint8_t>(5, 1), std::vector<uint8_t>(8, 2)});
    EXPECT_EQ(o.status, c.second);
    EXPECT_TRUE(AllBytes(o.outputs[0], 0xEE));
  }
}

}  // namespace
