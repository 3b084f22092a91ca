// DPP result conversion.
#include "hostops/hostops_test_util.h"

namespace {

using namespace hostops_test;

// Field types of the packed records: 2 + 2 + 2 + 2 + 1 + 1 bytes of a
// 12-byte int16 record.
const uint32_t kTypes[6] = {QXRT_ELEMENT_INT16, QXRT_ELEMENT_INT16, QXRT_ELEMENT_UINT16,
                            QXRT_ELEMENT_INT16, QXRT_ELEMENT_INT8,  QXRT_ELEMENT_UINT8};

// Builds a type 3 segment. The defaults are int16 input, int32 output, one batch of 8 input rows,
// 5 output slots and divisor 16.
struct Dpp {
  uint32_t in_type = QXRT_ELEMENT_INT16, out_type = QXRT_ELEMENT_INT32;
  uint32_t width = 8, slots = 5, divisor = 16, batches = 1;
  int32_t fill = -7;
  uint32_t types[6] = {kTypes[0], kTypes[1], kTypes[2], kTypes[3], kTypes[4], kTypes[5]};
  bool big_endian = false;

  // Builds the parameter words in the order the runner reads them: fill, the six field types,
  // slots and divisor, 36 bytes in all.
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
    // The input is n x 1 x width x 6 and the output n x 1 x slots x 6, matching the kernel's shape
    // checks.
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
  // The header element's bytes go first, reversed when big-endian; e.g. header 48 as int16 gives
  // bytes 48, 0.
  for (uint32_t k = 0; k < es; ++k)
    bytes[big_endian ? es - 1 - k : k] = static_cast<uint8_t>(header >> (8 * k));
  for (size_t j = 0; j < boxes.size(); ++j) {
    // Record j sits at row j + 1 with its fields packed by the kTypes sizes, whatever types the
    // segment declares.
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

// Each value fits its field's type: 60000 in the uint16 field, -5 and 127 in the int8 field, and
// 200 and 255 in the uint8 field.
const std::vector<std::array<int64_t, 6>> kBoxes = {
    {10, -20, 60000, 40, -5, 200}, {1, 2, 3, 4, 5, 6}, {-300, 300, 7, -1, 127, 255}};

// The expected int32 output: the boxes' fields (as their types read them),
// then fill slots.
std::vector<int32_t> Expected(const Dpp& d, uint32_t count) {
  // Yields slots x 6 values: the first count boxes from kBoxes, then fill.
  std::vector<int32_t> out;
  for (uint32_t k = 0; k < d.slots; ++k)
    for (int f = 0; f < 6; ++f)
      out.push_back(k < count ? static_cast<int32_t>(kBoxes[k][f]) : d.fill);
  return out;
}

TEST(HostOpsDpp, ConvertsCountedRecordsAndFillsTheRest) {
  Dpp d;
  // Header 3 x 16 with divisor 16 gives count 3, so slots 3 and 4 are filled.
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
  // 8-byte elements give a 48-byte stride, room for the 12 packed bytes; width 4 leaves three
  // record rows after the header.
  o = RunSegment(wide.Build(), {Batch((uint64_t{1} << 32) + 32, 8, wide.width, kBoxes, false)});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(ValuesOf<int32_t>(o.outputs[0]), Expected(wide, 2));

  // Two batches, an int8 output.
  Dpp two;
  two.batches = 2;
  two.out_type = QXRT_ELEMENT_INT8;
  // Batch 0 has header 16, so only one of its three written boxes counts. Batch 1 has header 32
  // and holds kBoxes[2] then kBoxes[1].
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
        // Batch b expects b + 1 boxes, and the rest of its five slots hold fill cast to int8.
        const int64_t v = !box ? two.fill : b == 0 ? kBoxes[0][f] : kBoxes[k == 0 ? 2 : 1][f];
        expected.push_back(static_cast<int8_t>(v));
      }
  EXPECT_EQ(ValuesOf<int8_t>(o.outputs[0]), expected);
}

// Each case runs one bad input and checks three things: the status, whether the failure carries
// the operator's report, and that the output was never written.
TEST(HostOpsDpp, Refusals) {
  struct Case {
    const char* what;
    Dpp d;
    uint64_t header;
    enumqxrtError status;
    bool report;  // the operator's own failure report
  };
  std::vector<Case> cases;
  // 49 is not a multiple of divisor 16.
  cases.push_back({"header 3 x C + 1", Dpp(), 3 * 16 + 1, qxrtErrorIllegalCPUOperator, true});
  Dpp seven;
  seven.types[0] = QXRT_ELEMENT_INT64;  // 8 + 2 + 2 + 2 + 1 + 1 = 16 > 12
  cases.push_back({"fields beyond the stride", seven, 16, qxrtErrorIllegalCPUOperator, true});
  Dpp sub_byte;
  sub_byte.types[5] = QXRT_ELEMENT_INT1;
  // The INT1 field is refused as a layout error, which is raised only while a record is read.
  cases.push_back({"field type 11", sub_byte, 16, qxrtErrorIllegalLayout, true});
  Dpp zero;
  zero.divisor = 0;
  // Divisor 0 is caught by the runner's parameter checks, which return without a report.
  cases.push_back({"C 0", zero, 16, qxrtErrorIllegalCPUOperator, false});
  Dpp type17;
  type17.types[2] = 17;
  // Field type 17 is past the runner's accepted range 1 .. 16.
  cases.push_back({"field type 17", type17, 16, qxrtErrorIllegalCPUOperator, false});
  Dpp narrow;
  narrow.width = 5;  // W < D + 1
  // Five slots need at least six input rows, one of them for the header.
  cases.push_back({"W below D + 1", narrow, 16, qxrtErrorIllegalCPUOperator, true});
  for (const Case& c : cases) {
    const Outcome o = RunSegment(c.d.Build(), {Batch(c.header, 2, c.d.width, kBoxes, false)},
                                 &qxrtRunCpuSegmentPostProcessDppResult);
    EXPECT_EQ(o.status, c.status) << c.what;
    // A report is detected by "file=" in the error text.
    EXPECT_EQ(o.err.find("file=") != std::string::npos, c.report) << c.what << "\n" << o.err;
    // A refused segment leaves every output byte at 0xEE.
    EXPECT_TRUE(AllBytes(o.outputs[0], 0xEE)) << c.what;
  }
  Segment slots = Dpp().Build();
  // Byte 28 is the low byte of slots, so slots reads 4 against an output extent of 5.
  slots.params[28] = 4;  // D differs from the output's valid w
  Segment long_record = Dpp().Build();
  // The parameters grow to 40 bytes instead of the 36 the runner requires.
  long_record.params.resize(40);
  Segment two_outputs = Dpp().Build();
  two_outputs.outputs.push_back(two_outputs.outputs[0]);
  Segment no_input = Dpp().Build();
  no_input.inputs.clear();
  for (const Segment& s : {slots, long_record}) {
    const Outcome o =
        RunSegment(s, {Batch(16, 2, 8, kBoxes, false)}, &qxrtRunCpuSegmentPostProcessDppResult);
    EXPECT_EQ(o.status, qxrtErrorIllegalCPUOperator);
    // These runner checks log nothing.
    EXPECT_EQ(o.err, "");
  }
  Outcome o = RunSegment(two_outputs, {Batch(16, 2, 8, kBoxes, false)});
  EXPECT_EQ(o.status, qxrtErrorIllegalCPUOperator);
  EXPECT_TRUE(
      HasErrorLine(o.err, "post_process_dpp_result should have 1 output, but got 2 instead"))
      << o.err;
  // With no inputs, the input count check fails before any input is read.
  o = RunSegment(no_input, {});
  EXPECT_TRUE(
      HasErrorLine(o.err, "post_process_dpp_result should have 1 input, but got 0 inputs instead."))
      << o.err;
}

}  // namespace

namespace {

// ---- Stable sort ------------------------------------------------------------------

using Rec = std::array<int16_t, 6>;

// Packs a record with coordinates in fields 0 .. 3, the class in the high byte and the score in
// the low byte of field 4, and 0 in field 5.
Rec Box(int16_t x1, int16_t y1, int16_t x2, int16_t y2, int8_t score, uint8_t cls) {
  return {x1,
          y1,
          x2,
          y2,
          static_cast<int16_t>(static_cast<uint16_t>(cls << 8 | static_cast<uint8_t>(score))),
          0};
}

// kW is the number of rows per list, header included, so a list holds at most 4 boxes.
constexpr uint32_t kW = 5;

// Header (16 x count, or `header`), the records, zeros up to W records.
std::vector<uint8_t> List(const std::vector<Rec>& records, int header = -1) {
  std::vector<int16_t> v(kW * 6, 0);
  // The header defaults to 16 x the record count, matching the kernel's count = header >> 4.
  v[0] = static_cast<int16_t>(header >= 0 ? header : 16 * static_cast<int>(records.size()));
  for (size_t j = 0; j < records.size(); ++j)
    for (int f = 0; f < 6; ++f) v[(j + 1) * 6 + f] = records[j][f];
  return BytesOf(v);
}

// Builds a type 7 segment over 1 x 1 x kW x 6 int16 tensors. The defaults are threshold 128 (IoU
// one half), score difference 0, and one branch with shifts 0, 0.
struct Sort {
  uint32_t threshold = 128, branches = 1;
  int32_t difference = 0;
  std::vector<std::pair<int8_t, int8_t>> shifts = {{0, 0}};  // (row, column)
  std::vector<uint8_t> tail;                                 // bytes after the shift pairs
  std::vector<uint8_t> Params() const {
    // Writes three uint32 words (threshold, difference, branches), then a row and a column byte
    // per shift pair, then tail.
    std::vector<uint8_t> p =
        BytesOf(std::vector<uint32_t>{threshold, static_cast<uint32_t>(difference), branches});
    for (const auto& s : shifts) {
      p.push_back(static_cast<uint8_t>(s.first));
      p.push_back(static_cast<uint8_t>(s.second));
    }
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
  }
  Segment Build() const {
    Segment s;
    s.type = 7;
    s.params = Params();
    s.inputs = {Tensor("boxes", {1, 1, kW, 6}, QXRT_ELEMENT_INT16),
                Tensor("reference", {1, 1, kW, 6}, QXRT_ELEMENT_INT16)};
    s.outputs = {Tensor("sorted", {1, 1, kW, 6}, QXRT_ELEMENT_INT16)};
    return s;
  }
};

// Output records after the header, as (score, class) pairs.
std::vector<std::pair<int, int>> Order(const Outcome& o) {
  const std::vector<int16_t> v = ValuesOf<int16_t>(o.outputs[0]);
  std::vector<std::pair<int, int>> r;
  // The survivor count is the output header >> 4.
  for (int j = 0; j < (static_cast<uint16_t>(v[0]) >> 4); ++j)
    r.push_back({static_cast<int8_t>(v[(j + 1) * 6 + 4] & 0xFF),
                 static_cast<uint16_t>(v[(j + 1) * 6 + 4]) >> 8});
  return r;
}

// Two boxes of equal score and classes 1 and 2; reference A has h 5 and cy
// 5, reference B h 0 and cy 10 (both branch 0): key mode 0 puts A (class 1)
// first, key mode 1 B (class 2).
const std::vector<uint8_t> kTwoBoxes = List({Box(0, 0, 10, 10, 50, 1), Box(0, 0, 10, 10, 50, 2)});
const std::vector<uint8_t> kTwoRefs = List({Box(0, 0, 0, 10, 0, 0), Box(0, 10, 0, 10, 0, 0)});

TEST(HostOpsDppSort, KeysBreakScoreTies) {
  Sort mode0;
  // In mode 0 with shifts 0, key byte 6 is cy: 5 for A against 10 for B, so A sorts first.
  Outcome o = RunSegment(mode0.Build(), {kTwoBoxes, kTwoRefs});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(Order(o), (std::vector<std::pair<int, int>>{{50, 1}, {50, 2}}));
  Sort shifted;  // every branch's shifts above 16
  shifted.shifts = {{17, 17}};
  o = RunSegment(shifted.Build(), {kTwoBoxes, kTwoRefs});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  // Shifts of 17 select key mode 1, where h outranks cx and cy, and B's h of 0 is below A's 5.
  EXPECT_EQ(Order(o), (std::vector<std::pair<int, int>>{{50, 2}, {50, 1}}));
  // B 1: m = 16; the flag word at bytes 64 .. 67 sets key mode 1, a flag at
  // byte 16 of a shorter record does not.
  Sort flag_word;
  // The 12 word bytes plus 2 shift bytes put the tail at byte 14, so 50 zeros bring the flag to
  // byte 64.
  flag_word.tail.assign(64 - 14, 0);
  flag_word.tail.insert(flag_word.tail.end(), {1, 0, 0, 0});
  o = RunSegment(flag_word.Build(), {kTwoBoxes, kTwoRefs});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(Order(o), (std::vector<std::pair<int, int>>{{50, 2}, {50, 1}}));
  Sort flag_byte;
  flag_byte.tail = {0, 0, 1, 0, 0, 0};  // bytes 14 .. 19: byte 16 set
  o = RunSegment(flag_byte.Build(), {kTwoBoxes, kTwoRefs});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  // The 20 parameter bytes are fewer than the 68 needed, so no flag is read and mode 0 stays.
  EXPECT_EQ(Order(o), (std::vector<std::pair<int, int>>{{50, 1}, {50, 2}}));
  // Lower branch id first in key mode 0.
  Sort two;
  two.branches = 2;
  two.shifts = {{0, 0}, {0, 0}};
  // The references are 2 and 0 wide, giving g 1 and 0, so the second box is branch 0 and goes
  // first despite its class 2.
  o = RunSegment(two.Build(), {kTwoBoxes, List({Box(0, 0, 2, 0, 0, 0), Box(50, 0, 50, 0, 0, 0)})});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  EXPECT_EQ(Order(o), (std::vector<std::pair<int, int>>{{50, 2}, {50, 1}}));
}

TEST(HostOpsDppSort, SuppressionIsClassWise) {
  Sort s;
  const std::vector<uint8_t> refs =
      List({Box(0, 0, 0, 0, 0, 0), Box(0, 0, 0, 0, 0, 0), Box(0, 0, 0, 0, 0, 0)});
  // Same class overlapping: the lower score goes; another class stays.
  const Outcome o = RunSegment(
      s.Build(),
      {List({Box(0, 0, 40, 40, 10, 1), Box(0, 0, 40, 40, 90, 1), Box(2, 2, 40, 40, 20, 2)}), refs});
  ASSERT_EQ(o.status, qxrtSuccess) << o.err;
  // The sorted order is 90, 20, 10. The two class 1 boxes are identical with IoU 1, so score 10 is
  // suppressed; class 2 is never compared with class 1.
  EXPECT_EQ(Order(o), (std::vector<std::pair<int, int>>{{90, 1}, {20, 2}}));
  // A score difference larger than any keeps both.
  Sort wide = s;
  wide.difference = 100;
  const Outcome w =
      RunSegment(wide.Build(), {List({Box(0, 0, 40, 40, 10, 1), Box(0, 0, 40, 40, 90, 1)}), refs});
  ASSERT_EQ(w.status, qxrtSuccess) << w.err;
  EXPECT_EQ(Order(w).size(), 2u);
}

TEST(HostOpsDppSort, Refusals) {
  struct Case {
    const char* what;
    Sort sort;
    std::vector<uint8_t> boxes, refs;
    const char* line;
  };
  const std::vector<uint8_t> one = List({Box(0, 0, 4, 4, 1, 1)});
  std::vector<Case> cases;
  // x2 of 400 gives g 200, whose low byte reads as -56, while only branch 0 exists.
  cases.push_back(
      {"branch id -56", Sort(), one, List({Box(0, 0, 400, 0, 0, 0)}),
       "Invalid ref dpp data for dpp stable sort. branch_id in ref data is -56, max is 0"});
  // The reference header 16 is below the box header 32.
  cases.push_back({"reference count below the box count", Sort(),
                   List({Box(0, 0, 4, 4, 1, 1), Box(0, 0, 4, 4, 1, 1)}), one, nullptr});
  Sort short_record;
  short_record.branches = 0;
  short_record.shifts.clear();
  // Branches 0 and no pairs give 12 bytes, which the loop cuts to 11, below the 12-byte minimum.
  Case c = {"record 11 bytes", short_record, one, one,
            "Not enough extra arguments in DppStableSort. Incompatible qxm is used?"};
  cases.push_back(c);
  Sort none;
  none.branches = 0;
  cases.push_back({"B 0", none, one, one,
                   "received num_branches == 0 in dpp stable sort. Incompatible qxm is used?"});
  Sort many;
  many.branches = 257;
  cases.push_back({"B 257", many, one, one,
                   "received num_branches > 256 in dpp stable sort. Too many branches. "
                   "Incompatible qxm is used?"});
  Sort row;
  row.shifts = {{32, 0}};
  // A row shift of 32 exceeds the limit of 31.
  cases.push_back(
      {"row shift 32", row, one, one, "Invalid h shift 32 received in dpp stable sort"});
  Sort column;
  column.shifts = {{0, -1}};
  cases.push_back(
      {"column shift -1", column, one, one, "Invalid w shift -1 received in dpp stable sort"});
  // x2 below x1 is refused by the suppression step, which logs no line of its own.
  cases.push_back({"inverted box", Sort(), List({Box(4, 0, 0, 4, 1, 1)}), one, nullptr});
  for (Case& k : cases) {
    Segment s = k.sort.Build();
    if (std::string(k.what) == "record 11 bytes") s.params.resize(11);
    const Outcome o = RunSegment(s, {k.boxes, k.refs});
    EXPECT_EQ(o.status, qxrtErrorIllegalCPUOperator) << k.what;
    if (k.line != nullptr) {
      EXPECT_TRUE(HasErrorLine(o.err, k.line)) << k.what << "\n" << o.err;
    }
  }
  Segment padded = Sort().Build();
  // Aligned channels of 8 against valid 6 break the rule that records are C values apart.
  padded.inputs[0].aligned[3] = padded.inputs[1].aligned[3] = padded.outputs[0].aligned[3] = 8;
  EXPECT_EQ(RunSegment(padded, {one, one}).status, qxrtErrorIllegalCPUOperator);
}

TEST(HostOpsDppSort, NmsRefusesUnorderedScores) {
  std::vector<int16_t> records(kW * 6, 0), out(kW * 6, 0);
  // Header 32 means two records.
  records[0] = 32;
  // The classes differ and the boxes do not overlap, so only score order matters: score 9 after
  // score 1 is refused.
  const Rec low = Box(0, 0, 4, 4, 1, 1), high = Box(20, 20, 24, 24, 9, 2);
  std::copy(low.begin(), low.end(), records.begin() + 6);
  std::copy(high.begin(), high.end(), records.begin() + 12);
  uint32_t survivors = 0;
  // The failure report goes to stderr, which is captured here.
  vrt_testing::CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalDppNms(records.data(), kW, 6, out.data(), 128, 0, &survivors),
              qxrtErrorIllegalCPUOperator);
  });
}

}  // namespace
