// The operator frame: the type table, element conversion, and what every
// operator shares (views, releases, cache maintenance, allocation failures,
// short parameter records, dispatch).
#include <math.h>

#include <algorithm>
#include <limits>

#include "core/config.h"
#include "core/memory.h"
#include "hostops/hostops_test_util.h"
#include "ri/ri_run_test_util.h"

namespace {

using namespace hostops_test;

// Asks the name lookup about a sample of types and checks that row k of the operator table carries
// type k for every k below QXRT_CPU_OPERATOR_TYPES. Types outside the table must return
// qxrtErrorIllegalCPUOperator, write nothing to stderr and leave the name pointer as it was.
TEST(HostOpsFrame, OperatorTypeNames) {
  const struct {
    uint32_t type;
    const char* name;
  } kCases[] = {{0, "opu_compact_node"},
                {1, "softmax_output"},
                {11, "pool"},
                {15, "scatter"},
                {16, "detection_post_process"}};
  for (const auto& c : kCases) {
    const char* name = nullptr;
    EXPECT_EQ(qxrtInternalGetCpuOperatorTypeName(&name, c.type), qxrtSuccess);
    EXPECT_STREQ(name, c.name);
  }
  for (uint32_t type = 0; type < QXRT_CPU_OPERATOR_TYPES; ++type)
    EXPECT_EQ(qxrt_cpu_operator_table[type].type, type);
  // 17 lies just past the highest named type, 16; 1000 and UINT32_MAX probe far out-of-range
  // values.
  for (uint32_t type : {17u, 1000u, UINT32_MAX}) {
    // The sentinel shows whether a refused lookup writes through the pointer.
    const char* name = "untouched";
    const std::string err = vrt_testing::CaptureStderr([&] {
      EXPECT_EQ(qxrtInternalGetCpuOperatorTypeName(&name, type), qxrtErrorIllegalCPUOperator);
    });
    EXPECT_EQ(err, "");
    EXPECT_STREQ(name, "untouched");
  }
}

// Copies the object representation of value into sizeof(T) bytes in host byte order; for example
// One<int16_t>(-1) gives the two bytes FF FF.
template <typename T>
std::vector<uint8_t> One(T value) {
  std::vector<uint8_t> b(sizeof(T));
  memcpy(b.data(), &value, sizeof(T));
  return b;
}

// The expected bytes fix the conversion rules. Float to integer truncates toward zero (-3.7 gives
// -3), and NaN gives 0. Float to 8-bit targets wraps (300.0 to uint8 gives 44). Float to 32- and
// 64-bit targets saturates (5e9 to uint32 gives UINT32_MAX; -1e19 gives 0). Integer to integer
// keeps the low bits (int32 300 to int8 gives 44). Unsigned widening zero-extends. int32 16777217
// rounds to float 16777216.
TEST(HostOpsFrame, ConvertElement) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::vector<uint8_t> src;
    uint32_t src_type, dst_type;
    std::vector<uint8_t> expected;
  } kCases[] = {
      {One(-3.7f), QXRT_ELEMENT_FLOAT32, QXRT_ELEMENT_INT8, One<int8_t>(-3)},
      {One(300.0f), QXRT_ELEMENT_FLOAT32, QXRT_ELEMENT_UINT8, One<uint8_t>(44)},
      {One<int16_t>(-1), QXRT_ELEMENT_INT16, QXRT_ELEMENT_UINT16, One<uint16_t>(65535)},
      {One<uint8_t>(200), QXRT_ELEMENT_UINT8, QXRT_ELEMENT_INT8, One<int8_t>(-56)},
      {One(1e10f), QXRT_ELEMENT_FLOAT32, QXRT_ELEMENT_INT8, One<int8_t>(-1)},
      {One(-5.0f), QXRT_ELEMENT_FLOAT32, QXRT_ELEMENT_UINT8, One<uint8_t>(0)},
      {One(static_cast<float>(kNaN)), QXRT_ELEMENT_FLOAT32, QXRT_ELEMENT_INT32, One<int32_t>(0)},
      {One(1e19), QXRT_ELEMENT_FLOAT64, QXRT_ELEMENT_INT64, One<int64_t>(INT64_MAX)},
      {One(1e19), QXRT_ELEMENT_FLOAT64, QXRT_ELEMENT_UINT64,
       One<uint64_t>(10000000000000000000ull)},
      {One(-1e19), QXRT_ELEMENT_FLOAT64, QXRT_ELEMENT_UINT32, One<uint32_t>(0)},
      {One(5e9), QXRT_ELEMENT_FLOAT64, QXRT_ELEMENT_UINT32, One<uint32_t>(UINT32_MAX)},
      {One<int32_t>(300), QXRT_ELEMENT_INT32, QXRT_ELEMENT_INT8, One<int8_t>(44)},
      {One<int64_t>(-2), QXRT_ELEMENT_INT64, QXRT_ELEMENT_UINT32, One<uint32_t>(0xFFFFFFFEu)},
      {One<uint32_t>(0xFFFFFFFFu), QXRT_ELEMENT_UINT32, QXRT_ELEMENT_INT64,
       One<int64_t>(0xFFFFFFFFll)},
      {One<int32_t>(16777217), QXRT_ELEMENT_INT32, QXRT_ELEMENT_FLOAT32, One(16777216.0f)},
      {One<uint16_t>(7), QXRT_ELEMENT_UINT16, QXRT_ELEMENT_FLOAT64, One(7.0)},
      {One(0.1), QXRT_ELEMENT_FLOAT64, QXRT_ELEMENT_FLOAT32, One(0.1f)},
  };
  for (const auto& c : kCases) {
    // Filled with 0xA5 and sized to the expected element, so any byte the conversion skips shows
    // up as a mismatch.
    std::vector<uint8_t> dst(c.expected.size(), 0xA5);
    EXPECT_EQ(qxrtInternalConvertElement(c.src.data(), c.src_type, dst.data(), c.dst_type),
              qxrtSuccess);
    EXPECT_EQ(dst, c.expected) << c.src_type << " -> " << c.dst_type;
  }
  // Types it does not convert leave the target untouched, without a report.
  const int32_t value = 5;
  // Each pair holds a type outside the converted set on one side, so the refusal is checked for
  // both the source and the target position.
  for (const auto& types :
       {std::pair<uint32_t, uint32_t>{0, 3}, {3, 0}, {11, 3}, {3, 11}, {16, 1}, {3, 17}, {99, 3}}) {
    // An 8-byte sentinel is wider than any element, so a write of any width would change it.
    uint64_t dst = 0x0123456789ABCDEFull;
    const std::string err = vrt_testing::CaptureStderr([&] {
      EXPECT_EQ(qxrtInternalConvertElement(&value, types.first, &dst, types.second),
                qxrtErrorIllegalCPUOperator);
    });
    EXPECT_EQ(dst, 0x0123456789ABCDEFull);
    EXPECT_EQ(err, "");
  }
}

// ---- One working segment of every operator ----------------------------------------

struct Case {
  const char* name;
  // The operator entry point that Harness::Run calls directly, without going through the
  // dispatcher.
  qxrt_cpu_operator_fn op;
  // Describes the model segment that Harness and RunSegment build: type, parameter record and
  // tensors.
  Segment segment;
  // Raw bytes for each segment input, in input order, handed to WriteInput or RunSegment.
  std::vector<std::vector<uint8_t>> inputs;
};

// Byte k is start + step * k truncated to 8 bits; for example Ramp(4, -2) gives FE FF 00 01, and
// large steps wrap.
std::vector<uint8_t> Ramp(size_t n, int start = 0, int step = 1) {
  std::vector<uint8_t> v(n);
  for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint8_t>(start + step * static_cast<int>(k));
  return v;
}

// Builds one working segment for each of eleven operator types. The order matters: Reference
// returns outputs by the same index, and the dispatch test takes index 6.
std::vector<Case> Catalogue() {
  std::vector<Case> cases;
  {
    Segment s;
    s.type = 1;
    s.version_word = 0x010100;
    // Per the header's layout: axis flag 1, max-only flag 0, table flag 0, so the record ends
    // after 12 bytes.
    s.params = BytesOf(std::vector<uint32_t>{1, 0, 0});
    s.inputs = {Tensor("x", {1, 1, 2, 8}, QXRT_ELEMENT_FLOAT32)};
    s.outputs = {Tensor("y", {1, 1, 2, 8}, QXRT_ELEMENT_FLOAT32)};
    std::vector<float> x(16);
    // The inputs cycle through 0, 0.25, 0.5, 0.75, 1.0, which gives each softmax group repeated
    // and distinct values.
    for (int k = 0; k < 16; ++k) x[k] = 0.25f * static_cast<float>(k % 5);
    cases.push_back({"softmax_output", &qxrtRunCpuSegmentSoftmaxOutput, s, {BytesOf(x)}});
  }
  {
    Segment s;
    s.type = 2;
    for (const char* name : {"A", "B", "C"})
      s.inputs.push_back(Tensor(name, {1, 1, 2, 8}, QXRT_ELEMENT_INT32));
    // The three int8 shift operands hold one value per channel and broadcast over the two rows of
    // A, B and C.
    for (const char* name : {"s1", "s2", "s3"})
      s.inputs.push_back(Tensor(name, {1, 1, 1, 8}, QXRT_ELEMENT_INT8));
    s.outputs = {Tensor("out", {1, 1, 8, 4}, QXRT_ELEMENT_INT8, NHCW_8W4C)};
    // The NHCW_8W4C output stores more than it holds: the valid extent is 2 x 8, the aligned
    // extent 8 x 8.
    s.outputs[0].valid = {1, 1, 2, 8};
    s.outputs[0].aligned = {1, 1, 8, 8};
    std::vector<int32_t> a(16), b(16, 3), c(16, 1);
    for (int k = 0; k < 16; ++k) a[k] = k - 8;
    cases.push_back({"elementwise",
                     &RunCpuSegmentMulAddWithShift,
                     s,
                     {BytesOf(a), BytesOf(b), BytesOf(c), Ramp(8, -2), Ramp(8, 0), Ramp(8, 0, 0)}});
  }
  {
    Segment s;
    s.type = 5;
    // L = 2 payload values and R = 3 records, so each record is row, column, 0 and two payload
    // values: five int32, as in the output shape 1 x 1 x 3 x 5.
    s.params = BytesOf(std::vector<uint32_t>{2, 3});
    s.inputs = {Tensor("items", {1, 2, 2, 10}, QXRT_ELEMENT_INT8)};
    // One 16-byte header precedes each batch block of items.
    s.inputs[0].extra_per_batch = 16;
    s.outputs = {Tensor("records", {1, 1, 3, 5}, QXRT_ELEMENT_INT32)};
    // 56 bytes are the 16-byte header plus 2 x 2 x 10 item bytes; header byte 0 is 2 and two items
    // follow at offset 16.
    std::vector<uint8_t> in(56, 0);
    in[0] = 2;
    const uint8_t items[2][10] = {{0, 0, 0, 0, 1, 0, 1, 0, 7, 8}, {0, 0, 0, 0, 0, 0, 1, 0, 9, 10}};
    memcpy(in.data() + 16, items, sizeof items);
    cases.push_back({"filter_result", &qxrtRunCpuSegmentFilterPostProcess, s, {in}});
  }
  {
    Segment s;
    s.type = 8;
    // Read in the header's layout: source start (n, h, w, c) = (0, 0, 0, 1), destination start (0,
    // 0, 1, 0), extent (1, 1, 1, 3), offset 4.
    std::vector<int32_t> p = {0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 3, 4};
    s.params = BytesOf(p);
    s.inputs = {Tensor("src", {1, 1, 1, 8}, QXRT_ELEMENT_INT16),
                Tensor("dst", {1, 1, 2, 3}, QXRT_ELEMENT_INT8)};
    s.outputs = {Tensor("out", {1, 1, 2, 16}, QXRT_ELEMENT_INT8)};
    // Only 3 of the 16 stored columns per row are valid, so the stored row width and the valid
    // width differ.
    s.outputs[0].valid = {1, 1, 2, 3};
    cases.push_back({"copy_fill", &qxrtRunCpuSegmentCopyFill, s, {Ramp(16, 1), Ramp(6, 50)}});
  }
  {
    Segment s;
    s.type = 9;
    // G = 2 partial results, mode 0 (not single-channel), index step 9.
    s.params = BytesOf(std::vector<int32_t>{2, 0, 9});
    s.inputs = {Tensor("partial", {1, 4, 2, 2}, QXRT_ELEMENT_INT8)};
    s.outputs = {Tensor("best", {1, 2, 2, 2}, QXRT_ELEMENT_INT8)};
    cases.push_back(
        {"channelmax_post_process", &qxrtRunCpuSegmentChannelmaxPostProcess, s, {Ramp(16, 3, 37)}});
  }
  {
    Segment s;
    s.type = 10;
    // 1276 bytes end exactly at the 256-entry table that begins at +1020 (1020 + 256 = 1276); the
    // bytes before it hold 5, 8, 11, … modulo 256.
    s.params = Ramp(1276, 5, 3);
    s.inputs = {Tensor("x", {1, 1, 2, 16}, QXRT_ELEMENT_INT8)};
    s.outputs = {Tensor("y", {1, 1, 2, 16}, QXRT_ELEMENT_INT8)};
    // The input bytes start at -16 as int8 and step by 9, so they wrap through negative and
    // positive indices of the table.
    cases.push_back({"stepwise_fit", &qxrtRunCpuSegmentStepwiseFit, s, {Ramp(32, -16, 9)}});
  }
  {
    Segment s;
    s.type = 12;
    s.version_word = 0x020100;
    // Mode 0 divides every channel; o = 3 and t = 1 enter y = (t + x0) * s0 / (x1 * s1 + o * s0).
    s.params = BytesOf(std::vector<int32_t>{0, 3, 1});
    s.inputs = {Tensor("num", {1, 2, 2, 2}, QXRT_ELEMENT_INT8),
                Tensor("sum", {1, 2, 2, 1}, QXRT_ELEMENT_INT32)};
    // The numerator input carries one shift per channel (two); the one-channel sum input carries
    // one.
    s.inputs[0].shifts = {2, 2};
    s.inputs[1].shifts = {1};
    s.outputs = {Tensor("y", {1, 2, 2, 2}, QXRT_ELEMENT_FLOAT32)};
    // The numerators are 1, 4, 7, … 22 and the four int32 sums run from 40 to 70.
    cases.push_back({"softmax_argmax_div_sum",
                     &qxrtRunCpuSegmentSoftmaxArgmaxDivSum,
                     s,
                     {Ramp(8, 1, 3), BytesOf(std::vector<int32_t>{40, 50, 60, 70})}});
  }
  {
    Segment s;
    s.type = 13;
    s.inputs = {Tensor("rows", {1, 4, 16, 1}, QXRT_ELEMENT_INT8)};
    // Four single-channel rows of 16 become two planes of 16 x 2.
    s.outputs = {Tensor("planes", {1, 2, 16, 2}, QXRT_ELEMENT_INT8)};
    cases.push_back(
        {"heatmap_post_process", &qxrtRunCpuSegmentHeatmapPostProcess, s, {Ramp(64, 0, 5)}});
  }
  {
    Segment s;
    s.type = 6;
    // The record is 62 bytes, so it reaches the class-agnostic flag at +61, which stays 0.
    s.params.assign(62, 0);
    // Means at +0 are zero; the scales at +16 are 0.1, 0.1, 0.2, 0.2; then overlap threshold 0.5
    // at +32 and score threshold 0.2 at +36.
    const float record[10] = {0, 0, 0, 0, 0.1f, 0.1f, 0.2f, 0.2f, 0.5f, 0.2f};
    memcpy(s.params.data(), record, sizeof record);
    const uint32_t sizes[5] = {64, 80, 2, 4, 8};  // H, W, K, M, proposals read
    memcpy(s.params.data() + 40, sizes, sizeof sizes);
    // Fixed image size set, so the segment takes no im_info input and has only three inputs.
    s.params[60] = 1;
    // R = 3 proposals: the scores have K + 1 = 3 columns and the deltas 4(K + 1) = 12.
    s.inputs = {Tensor("rois", {1, 1, 3, 4}, QXRT_ELEMENT_INT16),
                Tensor("scores", {3, 1, 1, 3}, QXRT_ELEMENT_FLOAT32),
                Tensor("deltas", {3, 1, 1, 12}, QXRT_ELEMENT_FLOAT32)};
    // With the 16-byte header, the 3 x 4 int16 proposals take 40 bytes, the 20 int16 of the rois
    // vector.
    s.inputs[0].extra_per_batch = 16;
    // For M = 4, output 0 holds 16 + 16 * 4 = 80 bytes (40 int16) and output 1 holds 24 + 24 * 4 =
    // 120 bytes (30 float).
    s.outputs = {Tensor("boxes16", {1, 1, 1, 40}, QXRT_ELEMENT_INT16),
                 Tensor("boxes32", {1, 1, 1, 30}, QXRT_ELEMENT_FLOAT32)};
    // The header's first value is 48 (3 << 4) and seven zeros complete it; three four-value
    // proposal records follow.
    std::vector<int16_t> rois = {3 << 4, 0,  0, 0,  0,   0,  0,  0, 0,  0,
                                 40,     40, 8, 12, 120, 90, 20, 4, 60, 30};
    std::vector<float> scores = {0, 2, 1, 0, 1, 3, 1, 0, 2};
    std::vector<float> deltas(36);
    // The deltas cycle from -0.15 to 0.15 in steps of 0.05, keeping the decoded boxes near their
    // proposals.
    for (int k = 0; k < 36; ++k) deltas[k] = 0.05f * static_cast<float>(k % 7) - 0.15f;
    cases.push_back({"rcnn_post_process",
                     &qxrtRunCpuSegmentRCNNPostProcess,
                     s,
                     {BytesOf(rois), BytesOf(scores), BytesOf(deltas)}});
  }
  {
    Segment s;
    s.type = 3;
    // Exactly 36 bytes: fill -1, the six field types, D = 4 and C = 16.
    s.params = BytesOf(std::vector<int32_t>{-1, 2, 2, 2, 2, 1, 7, 4, 16});
    s.inputs = {Tensor("packed", {1, 1, 8, 6}, QXRT_ELEMENT_INT16)};
    s.outputs = {Tensor("boxes", {1, 1, 4, 16}, QXRT_ELEMENT_INT16)};
    // The output holds D = 4 boxes of six valid elements in rows stored 16 wide.
    s.outputs[0].valid = {1, 1, 4, 6};
    std::vector<uint8_t> in = Ramp(96, 7, 13);
    // Header = C times box count = 16 * 2.
    in[0] = 32;  // two boxes
    // Clears the byte Ramp put next to the header value, so the header reads 32.
    in[1] = 0;
    cases.push_back({"post_process_dpp_result", &qxrtRunCpuSegmentPostProcessDppResult, s, {in}});
  }
  {
    Segment s;
    s.type = 7;
    // Threshold 100 (overlap of at least 100/256 suppresses), score difference 0, B = 2, then one
    // shift word; no key-mode flag word follows.
    s.params = BytesOf(std::vector<uint32_t>{100, 0, 2, 0x0201});
    s.inputs = {Tensor("boxes", {2, 1, 4, 6}, QXRT_ELEMENT_INT16),
                Tensor("reference", {2, 1, 4, 6}, QXRT_ELEMENT_INT16)};
    s.outputs = {Tensor("sorted", {2, 1, 4, 6}, QXRT_ELEMENT_INT16)};
    std::vector<int16_t> boxes(48, 0), refs(48, 0);
    for (int b = 0; b < 2; ++b) {
      // Each batch starts with a header record whose first value is 48, followed by three boxes.
      boxes[b * 24] = refs[b * 24] = 48;
      for (int j = 1; j <= 3; ++j) {
        int16_t* r = &boxes[b * 24 + j * 6];
        r[0] = static_cast<int16_t>(4 * j);
        r[1] = static_cast<int16_t>(3 * j + b);
        r[2] = static_cast<int16_t>(30 + j);
        r[3] = static_cast<int16_t>(40 - j);
        // High byte 2, 1, 2 for j = 1..3; low byte 27, 34, 41 in batch 0 and 34, 48, 62 in batch
        // 1.
        r[4] = static_cast<int16_t>((j % 2 + 1) << 8 | (20 + 7 * j * (b + 1)));
        int16_t* q = &refs[b * 24 + j * 6];
        q[0] = static_cast<int16_t>(j);
        q[2] = static_cast<int16_t>(j + 2 * (j % 2));  // branch 0 or 1
        q[3] = static_cast<int16_t>(5 * j);
      }
    }
    cases.push_back(
        {"dpp_stable_sort", &qxrtRunCpuSegmentDppStableSort, s, {BytesOf(boxes), BytesOf(refs)}});
  }
  return cases;
}

// Outputs of every catalogue case, run by qxrtRiContinue on a unified board.
std::vector<std::vector<uint8_t>> Reference() {
  std::vector<std::vector<uint8_t>> outputs;
  for (const Case& c : Catalogue()) {
    // RunSegment builds and runs the whole instance; only output 0 is kept for comparison.
    const Outcome o = RunSegment(c.segment, c.inputs);
    EXPECT_EQ(o.status, qxrtSuccess) << c.name << "\n" << o.err;
    outputs.push_back(o.outputs[0]);
  }
  return outputs;
}

// Continues each case's instance on a unified board. The run must finish with no funccalls handed
// back, no stderr and no staging allocation. Every input must be invalidated, every output
// cleaned, and every clean must fall inside an output.
TEST(HostOpsFrame, EveryOperatorRunsToTheEndAndMaintainsTheCache) {
  for (const Case& c : Catalogue()) {
    Harness h(c.segment);
    ASSERT_EQ(h.error, qxrtSuccess) << c.name;
    for (size_t k = 0; k < c.inputs.size(); ++k)
      h.WriteInput(static_cast<uint32_t>(k), c.inputs[k]);
    const char* name = nullptr;
    ASSERT_EQ(qxrtInternalGetCpuOperatorTypeName(&name, c.segment.type), qxrtSuccess);
    EXPECT_STREQ(name, c.name);
    opu_standin_stats before, after;
    opu_standin_get_stats(&before);
    opu_standin_clear_records();
    // Seeded with 99 so the check below proves the continuation wrote 0.
    uint32_t count = 99;
    std::string err;
    enumqxrtError status = qxrtSuccess;
    err = vrt_testing::CaptureStderr([&] { status = h.Continue(&count); });
    ASSERT_EQ(status, qxrtSuccess) << c.name << "\n" << err;
    EXPECT_EQ(count, 0u) << c.name;
    EXPECT_EQ(err, "") << c.name;
    opu_standin_get_stats(&after);
    EXPECT_EQ(after.allocs, before.allocs) << c.name << ": no staging block";
    // The record query returns how many entries it copied, and the resize trims the vector to that
    // count.
    std::vector<opu_standin_flush_record> records(256);
    records.resize(opu_standin_flush_records(records.data(), records.size()));
    auto flushed = [&](uint64_t address, uint32_t op) {
      for (const auto& r : records)
        if (reinterpret_cast<uint64_t>(r.addr) == address && r.op == op) return true;
      return false;
    };
    for (uint32_t k = 0; k < c.segment.inputs.size(); ++k)
      EXPECT_TRUE(flushed(h.InputAddress(k), OPU_CACHE_INVALIDATE)) << c.name << " input " << k;
    for (uint32_t k = 0; k < c.segment.outputs.size(); ++k)
      EXPECT_TRUE(flushed(h.OutputAddress(k), OPU_CACHE_CLEAN)) << c.name << " output " << k;
    // Every clean lies inside an output.
    for (const auto& r : records) {
      if (r.op != OPU_CACHE_CLEAN) continue;
      bool output = false;
      for (uint32_t k = 0; k < c.segment.outputs.size(); ++k) {
        const uint64_t at = reinterpret_cast<uint64_t>(r.addr), start = h.OutputAddress(k);
        // A clean may end up to 15 bytes past an output's stored size and still count as inside
        // it.
        output = output ||
                 (at >= start && at + r.size <= start + StoredBytes(c.segment.outputs[k]) + 15);
      }
      EXPECT_TRUE(output) << c.name;
    }
  }
}

// Runs every case in a child process on a split address space, with or without the pool. Each case
// must match the unified-board reference, must allocate during the run, and must leave live block
// counts as they were once the pools are deep-cleaned.
void SplitRunsMatch(uint8_t pool) {
  // Computed in the parent before the split address space is set up, so the expected values come
  // from the unified path.
  const std::vector<std::vector<uint8_t>> expected = Reference();
  InChild([&] {
    UseSplitAddressSpace(pool);
    const std::vector<Case> cases = Catalogue();
    for (size_t k = 0; k < cases.size(); ++k) {
      opu_standin_stats before, during, after;
      // Cleaning first keeps blocks left pooled by the previous case out of the before figure.
      qxrtInternalDeepCleanAllMemoryPools();
      opu_standin_get_stats(&before);
      {
        const Outcome o = RunSegment(cases[k].segment, cases[k].inputs);
        ASSERT_EQ(o.status, qxrtSuccess) << cases[k].name << "\n" << o.err;
        EXPECT_EQ(o.outputs[0], expected[k]) << cases[k].name;
        opu_standin_get_stats(&during);
        EXPECT_GT(during.allocs, before.allocs) << cases[k].name;
      }
      qxrtInternalDeepCleanAllMemoryPools();
      opu_standin_get_stats(&after);
      EXPECT_EQ(after.live_cpumem_blocks, before.live_cpumem_blocks) << cases[k].name;
      EXPECT_EQ(after.live_mem_blocks, before.live_mem_blocks) << cases[k].name;
    }
  });
}

TEST(HostOpsFrame, SplitAddressSpaceWithPoolGivesTheSameOutputs) { SplitRunsMatch(1); }
TEST(HostOpsFrame, SplitAddressSpaceWithoutPoolGivesTheSameOutputs) { SplitRunsMatch(0); }

TEST(HostOpsFrame, StrictCoherenceLeavesTheResultsInTheDeviceView) {
  const std::vector<std::vector<uint8_t>> expected = Reference();
  InChild([&] {
    // Turns strict coherence on in the child only; the outputs must still equal the reference.
    opu_standin_set_strict(1);
    const std::vector<Case> cases = Catalogue();
    for (size_t k = 0; k < cases.size(); ++k) {
      const Outcome o = RunSegment(cases[k].segment, cases[k].inputs);
      ASSERT_EQ(o.status, qxrtSuccess) << cases[k].name << "\n" << o.err;
      EXPECT_EQ(o.outputs[0], expected[k]) << cases[k].name;
    }
  });
}

// Fails the (fail_at + 1)-th host allocation, from the first onward, until a run succeeds; an
// operator needing 32 or more allocations would fail the final check. Each failed run must report
// an allocation error by name and leave no allocation live.
TEST(HostOpsFrame, FailingHostAllocationsReleaseEverything) {
  for (const Case& c : Catalogue()) {
    bool succeeded = false;
    for (int fail_at = 0; fail_at < 32 && !succeeded; ++fail_at) {
      Harness h(c.segment);
      ASSERT_EQ(h.error, qxrtSuccess) << c.name;
      for (size_t k = 0; k < c.inputs.size(); ++k)
        h.WriteInput(static_cast<uint32_t>(k), c.inputs[k]);
      // The 0xEE fill shows whether a failed run wrote to output 0.
      h.WriteOutput(0, std::vector<uint8_t>(StoredBytes(c.segment.outputs[0]), 0xEE));
      enumqxrtError status = qxrtSuccess;
      std::string err;
      {
        MallocCounter counter;
        MallocCounter::fail_after = fail_at;
        err = vrt_testing::CaptureStderr([&] { status = h.Run(c.op); });
        // Checked while the counter is still in scope, before its destructor runs.
        EXPECT_EQ(MallocCounter::live, 0) << c.name << " failing allocation " << fail_at + 1;
      }
      if (status == qxrtSuccess) {
        succeeded = true;
        break;
      }
      EXPECT_TRUE(status == qxrtErrorMemoryAllocationFail || status == qxrtErrorOPUCPUMemAllocFail)
          << c.name << " " << status;
      EXPECT_NE(err.find(qxrtGetErrorName(status)), std::string::npos) << c.name;
      // RCNN and the stable sort fill their output views before their
      // kernels allocate; on a unified board the views are the outputs.
      if (c.segment.type != 6 && c.segment.type != 7) {
        EXPECT_TRUE(AllBytes(h.ReadOutput(0), 0xEE))
            << c.name << " failing allocation " << fail_at + 1;
      }
    }
    EXPECT_TRUE(succeeded) << c.name;
  }
}

TEST(HostOpsFrame, ShortParameterRecordsAreRefused) {
  for (const Case& c : Catalogue()) {
    // Segments with no parameter record have nothing to shorten.
    if (c.segment.params.empty()) continue;  // elementwise, heatmap: no record
    // Type 3's record size is a shape check (24); type 7's shift pairs may
    // be left out.
    if (c.segment.type == 3 || c.segment.type == 7) continue;
    Segment s = c.segment;
    // Drops the last four bytes, for example 12 to 8 for softmax_output, or 1276 to 1272 for
    // stepwise_fit, which cuts into its table.
    s.params.resize(s.params.size() - 4);
    const Outcome o = RunSegment(s, c.inputs);
    EXPECT_EQ(o.status, qxrtErrorIncompatibleVersion) << c.name;
    EXPECT_TRUE(AllBytes(o.outputs[0], 0xEE)) << c.name;
    // The operator's report, then the dispatcher's; no error line.
    EXPECT_GE(qxrt_test::Count(o.err, "qxrtErrorIncompatibleVersion\nfile="), 2u) << c.name;
    // Whatever stderr holds before the first report must contain no error line.
    EXPECT_FALSE(HasAnyErrorLine(o.err.substr(0, o.err.find("qxrtErrorIncompatibleVersion"))));
  }
}

// Extents the load check refuses, injected after the instance started
// (patched feature records, a shrunk or missing intermediate region), into
// input 0 or output 0 of every operator: its views and read-backs refuse
// them before a byte outside the region's block is touched (the stand-in's
// blocks are exactly as long as asked, so the sanitizer would see one).
// So is a valid extent beyond the aligned one, before it sizes a buffer.
TEST(HostOpsFrame, ExtentsOutsideTheIntermediateRegionAreRefused) {
  // Each injection corrupts either the feature record or the run-instance record after the Harness
  // has set up the instance.
  enum Injection {
    kAtEnd,
    kStraddle,
    kWrap,
    kSmallRegion,
    kLargeExplicit,
    kNoRegion,
    kValidBeyondAligned
  };
  const struct {
    const char* what;
    Injection how;
  } kInjections[] = {{"offset at the region's end", kAtEnd},
                     {"straddling the end by 16 bytes (8 for 16-byte features)", kStraddle},
                     {"offset 0xFFFFFFF0", kWrap},
                     {"region smaller than the feature", kSmallRegion},
                     {"explicit size larger than the region", kLargeExplicit},
                     {"no intermediate region", kNoRegion},
                     {"valid height of 2^30 beyond the aligned one", kValidBeyondAligned}};
  for (const Case& c : Catalogue()) {
    for (const bool output : {false, true}) {
      for (const auto& injection : kInjections) {
        SCOPED_TRACE(std::string(c.name) + (output ? ", output 0: " : ", input 0: ") +
                     injection.what);
        Harness h(c.segment);
        ASSERT_EQ(h.error, qxrtSuccess);
        for (size_t k = 0; k < c.inputs.size(); ++k)
          h.WriteInput(static_cast<uint32_t>(k), c.inputs[k]);
        const qxrt_feature_handle_t feature = output ? h.OutputHandle(0) : h.InputHandle(0);
        const uint8_t* record = nullptr;
        ASSERT_EQ(qxrt::GetFeatureRecord(&record, feature), qxrtSuccess);
        qxrt_ri_record_t* ri = &qxrt_ri_table[h.id()];
        const uint64_t region = ri->intermediate_region;
        const uint32_t region_bytes = ri->intermediate_region_size;
        uint32_t stored = 0;  // the runtime's stored size, a multiple of 16
        ASSERT_EQ(qxrtGetFeatureAlignedTotalByteSize(&stored, feature), qxrtSuccess);
        ASSERT_GE(stored, 16u);
        uint8_t* offset_field =
            const_cast<uint8_t*>(record) + offsetof(qxrt_feature_info_t, region_offset);
        switch (injection.how) {
          case kAtEnd:
            ri_run_test::Poke<uint32_t>(offset_field, region_bytes);
            break;
          case kStraddle:
            // The feature ends past the region by min(16, stored / 2) bytes; for example stored 64
            // gives an offset of region_bytes - 48, and stored 16 gives region_bytes - 8.
            ri_run_test::Poke<uint32_t>(offset_field,
                                        region_bytes - stored + std::min(16u, stored / 2));
            break;
          case kWrap:
            ri_run_test::Poke<uint32_t>(offset_field, 0xFFFFFFF0u);
            break;
          case kSmallRegion:
            ri_run_test::Poke<uint32_t>(offset_field, 0);
            // Offset 0, but the region holds only half the feature's stored bytes.
            ri->intermediate_region_size = stored / 2;
            break;
          case kLargeExplicit:
            ri_run_test::Poke<uint32_t>(offset_field, 0);
            // Offset 0, with an explicit size 16 bytes beyond the region.
            ri_run_test::Poke<uint32_t>(record + offsetof(qxrt_feature_info_t, size80),
                                        region_bytes + 16);
            break;
          case kNoRegion:
            ri->intermediate_region = 0;
            break;
          case kValidBeyondAligned:
            // The second word of the valid extent is its height, set to 2^30.
            ri_run_test::Poke<uint32_t>(record + offsetof(qxrt_feature_info_t, valid) + 4,
                                        1u << 30);
            break;
        }
        enumqxrtError status = qxrtSuccess;
        const std::string err = vrt_testing::CaptureStderr([&] { status = h.Run(c.op); });
        EXPECT_NE(status, qxrtSuccess) << err;
        EXPECT_TRUE(HasAnyErrorLine(err)) << err;
        // Puts back the two run-instance fields the injections change, before the next iteration.
        ri->intermediate_region = region;
        ri->intermediate_region_size = region_bytes;
      }
    }
  }
}

int g_entered = 0;
// Counts its calls and succeeds, so a zero count proves the dispatcher never reached the operator.
enumqxrtError Entered(uint32_t, const uint8_t*) {
  ++g_entered;
  return qxrtSuccess;
}

// On march R31, type 12 must not run on the CPU. The dispatcher refuses the segment with
// qxrtErrorInvalidSegmentIndex and an error line, and never calls the installed operator.
TEST(HostOpsDispatch, TheMarchDecidesWhatRunsOnTheCpu) {
  // Runs in a child process because the march is written to the global configuration.
  InChild([] {
    const Case c = Catalogue()[6];  // softmax_argmax_div_sum
    Harness h(c.segment);
    ASSERT_EQ(h.error, qxrtSuccess);
    const qxrt_cpu_operator_fn previous = qxrtInternalSetCpuOperatorForTest(12, &Entered);
    __atomic_store_n(&qxrt_global_config.march, QXRT_MARCH_R31, __ATOMIC_RELEASE);
    // The dispatcher, at the segment (a continuation stops before it).
    qxrt_ri_table[h.id()].current_segment = 1;
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    enumqxrtError status = qxrtSuccess;
    const std::string err = vrt_testing::CaptureStderr(
        [&] { status = qxrtInternalRunCpuSegment(&fcs, &count, h.id()); });
    EXPECT_EQ(status, qxrtErrorInvalidSegmentIndex);
    EXPECT_TRUE(HasErrorLine(err, "RI 40 segment 1 is not CPU")) << err;
    EXPECT_EQ(g_entered, 0);
    // Reinstalls the operator that was in place before the test.
    qxrtInternalSetCpuOperatorForTest(12, previous);
  });
}

TEST(HostOpsDispatch, NullRestoresTheBuiltInOperator) {
  // The setter returns the operator it replaced: the built-in one first, then Entered when null is
  // passed. Passing previous afterwards returns the built-in again, which null has restored.
  const qxrt_cpu_operator_fn previous = qxrtInternalSetCpuOperatorForTest(10, &Entered);
  EXPECT_EQ(previous, &qxrtRunCpuSegmentStepwiseFit);
  EXPECT_EQ(qxrtInternalSetCpuOperatorForTest(10, nullptr), &Entered);
  EXPECT_EQ(qxrtInternalSetCpuOperatorForTest(10, previous), &qxrtRunCpuSegmentStepwiseFit);
}

}  // namespace
