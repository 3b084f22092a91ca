// DPP result conversion.
#include "hostops/hostops_test_util.h"

namespace {

using namespace hostops_test;

// Field types of the packed records: 2 + 2 + 2 + 2 + 1 + 1 bytes of a
// 12-byte int16 record.
const uint32_t kTypes[6] = {QXRT_ELEMENT_INT16, QXRT_ELEMENT_INT16, QXRT_ELEMENT_UINT16,
                            QXRT_ELEMENT_INT16, QXRT_ELEMENT_INT8,  QXRT_ELEMENT_UINT8};

struct Dpp {
  uint32_t in_type = QXRT_ELEMENT_INT16, out_type = QXRT_ELEMENT_INT32;
  uint32_t width = 8, slots = 5, divisor = 16, batches = 1;
  int32_t fill = -7;
  uint32_t types[6] = {kTypes[0], kTypes[1], kTypes[2], kTypes[3], kTypes[4], kTypes[5]};
  bool big_endian = false;

  std::vector<uint8_t> Params() const {
    std::vector<uint32_t> p = {static_cast<uint32_t>(fill)};
    for (uint32_t t : types) p.push_back(t);
    p.push_back(slots);
    p.push_back(divisor);
    return BytesOf(p);
  }
  Segment Build() const {
    Segment s;
    s.type = 3;
    s.params = Params();
    s.inputs = {Tensor("packed", {batches, 1, width, 6}, in_type)};
    if (big_endian) s.inputs[0].flags = QXRT_FEATURE_FLAG_BIG_ENDIAN;
    s.outputs = {Tensor("boxes", {batches, 1, slots, 6}, out_type)};
    return s;
  }
};

// A batch: the header element, then records of the six fields packed (each
// field's bytes reversed when big-endian), each record 6 x element bytes.
std::vector<uint8_t> Batch(uint64_t header, uint32_t es, uint32_t width,
                           const std::vector<std::array<int64_t, 6>>& boxes, bool big_endian) {
  std::vector<uint8_t> bytes(static_cast<size_t>(6) * es * width, 0);
  for (uint32_t k = 0; k < es; ++k)
    bytes[big_endian ? es - 1 - k : k] = static_cast<uint8_t>(header >> (8 * k));
  for (size_t j = 0; j < boxes.size(); ++j) {
    uint8_t* r = bytes.data() + (j + 1) * 6 * es;
    for (int f = 0; f < 6; ++f) {
      const uint32_t size = ElementSize(kTypes[f]);
      for (uint32_t k = 0; k < size; ++k)
        r[big_endian ? size - 1 - k : k] = static_cast<uint8_t>(boxes[j][f] >> (8 * k));
      r += size;
    }
  }
  return bytes;
}

const std::vector<std::array<int64_t, 6>> kBoxes = {
    {10, -20, 60000, 40, -5, 200}, {1, 2, 3, 4, 5, 6}, {-300, 300, 7, -1, 127, 255}};

// The expected int32 output: the boxes' fields (as their types read them),
// then fill slots.
std::vector<int32_t> Expected(const Dpp& d, uint32_t count) {
  std::vector<int32_t> out;
  for (uint32_t k = 0; k < d.slots; ++k)
    for (int f = 0; f < 6; ++f)
      out.push_back(k < count ? static_cast<int32_t>(kBoxes[k][f]) : d.fill);
  return out;
}

TEST(HostOpsDpp, ConvertsCountedRecordsAndFillsTheRest) {
  Dpp d;
  Outcome o = RunSegment(d.Build(), {Batch(3 * 16, 2, d.width, kBoxes, false)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(ValuesOf<int32_t>(o.outputs[0]), Expected(d, 3));

  d.big_endian = true;  // every field reversed
  o = RunSegment(d.Build(), {Batch(3 * 16, 2, d.width, kBoxes, true)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(ValuesOf<int32_t>(o.outputs[0]), Expected(d, 3));

  // An int64 header above 2^32 is truncated to 32 bits: 2^32 + 32 counts 2.
  Dpp wide;
  wide.in_type = QXRT_ELEMENT_INT64;
  wide.width = 4;
  wide.slots = 3;
  o = RunSegment(wide.Build(), {Batch((uint64_t{1} << 32) + 32, 8, wide.width, kBoxes, false)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(ValuesOf<int32_t>(o.outputs[0]), Expected(wide, 2));

  // Two batches, an int8 output.
  Dpp two;
  two.batches = 2;
  two.out_type = QXRT_ELEMENT_INT8;
  std::vector<uint8_t> in = Batch(1 * 16, 2, two.width, kBoxes, false);
  const std::vector<uint8_t> second = Batch(2 * 16, 2, two.width, {kBoxes[2], kBoxes[1]}, false);
  in.insert(in.end(), second.begin(), second.end());
  o = RunSegment(two.Build(), {in});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  std::vector<int8_t> expected;
  for (int b = 0; b < 2; ++b)
    for (uint32_t k = 0; k < two.slots; ++k)
      for (int f = 0; f < 6; ++f) {
        const bool box = k < static_cast<uint32_t>(b + 1);
        const int64_t v = !box ? two.fill : b == 0 ? kBoxes[0][f] : kBoxes[k == 0 ? 2 : 1][f];
        expected.push_back(static_cast<int8_t>(v));
      }
  EXPECT_EQ(ValuesOf<int8_t>(o.outputs[0]), expected);
}

TEST(HostOpsDpp, Refusals) {
  struct Case {
    const char* what;
    Dpp d;
    uint64_t header;
    enumqxrtError status;
    bool report;  // the operator's own failure report
  };
  std::vector<Case> cases;
  cases.push_back({"header 3 x C + 1", Dpp(), 3 * 16 + 1, qxrtErrorIllegalCPUOperator, true});
  Dpp seven;
  seven.types[0] = QXRT_ELEMENT_INT64;  // 8 + 2 + 2 + 2 + 1 + 1 = 16 > 12
  cases.push_back({"fields beyond the stride", seven, 16, qxrtErrorIllegalCPUOperator, true});
  Dpp sub_byte;
  sub_byte.types[5] = QXRT_ELEMENT_INT1;
  cases.push_back({"field type 11", sub_byte, 16, qxrtErrorIllegalLayout, true});
  Dpp zero;
  zero.divisor = 0;
  cases.push_back({"C 0", zero, 16, qxrtErrorIllegalCPUOperator, false});
  Dpp type17;
  type17.types[2] = 17;
  cases.push_back({"field type 17", type17, 16, qxrtErrorIllegalCPUOperator, false});
  Dpp narrow;
  narrow.width = 5;  // W < D + 1
  cases.push_back({"W below D + 1", narrow, 16, qxrtErrorIllegalCPUOperator, true});
  for (const Case& c : cases) {
    const Outcome o = RunSegment(c.d.Build(), {Batch(c.header, 2, c.d.width, kBoxes, false)},
                                 &qxrtRunCpuSegmentPostProcessDppResult);
    EXPECT_EQ(o.status, c.status) << c.what;
    EXPECT_EQ(o.err.find("file=") != std::string::npos, c.report) << c.what << "\n" << o.err;
    EXPECT_TRUE(AllBytes(o.outputs[0], 0xEE)) << c.what;
  }
  Segment slots = Dpp().Build();
  slots.params[28] = 4;  // D differs from the output's valid w
  Segment long_record = Dpp().Build();
  long_record.params.resize(40);
  Segment two_outputs = Dpp().Build();
  two_outputs.outputs.push_back(two_outputs.outputs[0]);
  Segment no_input = Dpp().Build();
  no_input.inputs.clear();
  for (const Segment& s : {slots, long_record}) {
    const Outcome o =
        RunSegment(s, {Batch(16, 2, 8, kBoxes, false)}, &qxrtRunCpuSegmentPostProcessDppResult);
    EXPECT_EQ(o.status, qxrtErrorIllegalCPUOperator);
    EXPECT_EQ(o.err, "");
  }
  Outcome o = RunSegment(two_outputs, {Batch(16, 2, 8, kBoxes, false)});
  EXPECT_EQ(o.status, qxrtErrorIllegalCPUOperator);
  EXPECT_TRUE(
      HasErrorLine(o.err, "post_process_dpp_result should have 1 output, but got 2 instead"))
      << o.err;
  o = RunSegment(no_input, {});
  EXPECT_TRUE(
      HasErrorLine(o.err, "post_process_dpp_result should have 1 input, but got 0 inputs instead."))
      << o.err;
}

}  // namespace
