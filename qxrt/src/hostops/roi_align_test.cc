// ROI align: parameter checks, the three mappings, the generated funccalls
// (generators replaced by doubles where the test chooses their answers), the
// CPU path and its kernel against a transcription of the pooling rules.
#include <math.h>

#include <algorithm>
#include <random>

#include "core/config.h"
#include "core/dyn_array.h"
#include "core/report.h"
#include "hostops/hostops_test_util.h"
#include "hostops/stream_queue.h"
#include "isa/gen_q5.h"
#include "isa/gen_r31.h"
#include "isa/inst_stream.h"
#include "ri/ri_record.h"

namespace {

using namespace hostops_test;

// A parameter block (116 bytes) from its fields.
std::vector<uint8_t> Block(const qxrt_roi_align_param_t& p) {
  // Fields go to fixed byte offsets. Bytes 0..3 and 88..95 are never written and stay zero. The
  // 116-byte length is the size the reader accepts in ParameterBlockChecks, where a block one byte
  // shorter is refused.
  std::vector<uint8_t> b(116, 0);
  auto put = [&](size_t at, const void* v, size_t n) { memcpy(b.data() + at, v, n); };
  put(4, &p.canonical_size, 4);
  put(8, &p.aspect, 4);
  put(12, p.expand, 16);
  b[28] = p.clip;
  b[29] = p.fraction_adjust;
  b[30] = p.fraction_bits;
  put(32, &p.levels, 4);
  put(36, p.stride_y, 20);
  put(56, p.stride_x, 20);
  put(76, &p.sampling_exp, 4);
  put(80, &p.max_exp, 4);
  put(84, &p.canonical_level, 4);
  put(96, &p.boundary_mode, 4);
  put(100, &p.pooling_mode, 4);
  b[104] = p.expand_box;
  b[105] = p.refuse_32bit_r31;
  b[106] = p.float_flags;
  b[107] = p.roi_32bit;
  put(108, &p.max_rois, 4);
  put(112, &p.row_mode, 4);
  return b;
}

// Gives a block that reads back as valid. It has one level by default, canonical size 224, zero
// exponents and 16 ROIs at most. Every field not set here stays zero from the `= {}` initialiser.
qxrt_roi_align_param_t DefaultParams(uint32_t levels = 1) {
  qxrt_roi_align_param_t p = {};
  p.canonical_size = 224;
  p.aspect = 1;
  p.levels = levels;
  // Level k gets stride 2^k in both axes (1, 2, 4, 8, 16), so ParameterBlockChecks can expect
  // stride_x[3] to read back as 8.
  for (int k = 0; k < 5; ++k) p.stride_y[k] = p.stride_x[k] = 1u << k;
  p.sampling_exp = 0;
  p.max_exp = 0;
  p.canonical_level = 0;
  p.max_rois = 16;
  return p;
}

// ROI tensor: header (count << 4), then four i16 per box from byte 16.
std::vector<uint8_t> Boxes(const std::vector<std::array<int16_t, 4>>& boxes, uint16_t header = 0) {
  // The buffer is exactly 16 header bytes plus 8 per box. Three boxes take 40 bytes, which is more
  // than a 32-byte ROI feature can hold.
  std::vector<uint8_t> b(16 + 8 * boxes.size(), 0);
  // A zero header means the count comes from the box list, so three boxes give 0x30. Any nonzero
  // header is written as given, even when it disagrees with the list.
  const uint16_t h = header != 0 ? header : static_cast<uint16_t>(boxes.size() << 4);
  memcpy(b.data(), &h, 2);
  for (size_t i = 0; i < boxes.size(); ++i) memcpy(b.data() + 16 + 8 * i, boxes[i].data(), 8);
  return b;
}

// A segment: L levels of h x w x 4 int8 (level k halves the size), the
// ROI tensor (dynamic-N index 0) and an output of n x ph x pw x 4.
Segment AlignSegment(const qxrt_roi_align_param_t& p, uint32_t h, uint32_t w, uint32_t n,
                     uint32_t ph = 2, uint32_t pw = 2, uint32_t roi_bytes = 64) {
  // Level inputs come first and the ROI tensor comes last. RunAlign and RefusalsWriteNothing
  // depend on that order when they treat every input but the last as a level.
  Segment s;
  s.type = 4;
  s.params = Block(p);
  // Each level shifts the height and width right by k and floors them at 1. A 16x16 base with two
  // levels gives 16x16 and 8x8.
  for (uint32_t k = 0; k < p.levels; ++k)
    s.inputs.push_back(Tensor("level" + std::to_string(k),
                              {1, std::max(1u, h >> k), std::max(1u, w >> k), 4},
                              QXRT_ELEMENT_INT8));
  // The ROI feature is declared as a flat run of roi_bytes int8 values. It is the only input
  // marked with a dynamic N, so the run's dynamic N is read back at index 0.
  FeatureSpec rois = Tensor("rois", {1, 1, 1, roi_bytes}, QXRT_ELEMENT_INT8);
  rois.dyn_n = 0;
  s.inputs.push_back(rois);
  s.outputs = {Tensor("pooled", {n, ph, pw, 4}, QXRT_ELEMENT_INT8)};
  return s;
}

// Each byte is the low eight bits of an mt19937 draw. The same seed always yields the same bytes,
// so the inputs and the oracle's expectations repeat from run to run.
std::vector<uint8_t> Ramp(uint64_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Stores the board march with release ordering. The tests call this after building the Harness and
// before running the operator.
void SetMarch(uint32_t march) {
  __atomic_store_n(&qxrt_global_config.march, march, __ATOMIC_RELEASE);
}

// The model file's march for a board march ("???" boards load "Q5 " files).
std::string FileMarch(uint32_t march) {
  // QXRT_MARCH_UNKNOWN and QXRT_MARCH_Q5 both fall through to "Q5 ", with its trailing space.
  if (march == QXRT_MARCH_Q5A) return "Q5A";
  if (march == QXRT_MARCH_R31) return "R31";
  return "Q5 ";
}

// Holds everything one operator run leaves behind: the status, the funccall records, the output
// bytes, the captured stderr, the dynamic N and the buffer addresses.
struct RunResult {
  enumqxrtError status = qxrtSuccess;
  uint32_t count = 0;
  std::vector<qxrt_funccall_t> records;
  std::vector<uint8_t> output;
  std::string err;
  // Starts at -2, a value no test expects, so a read that never sets it makes the dynamic N checks
  // fail.
  int32_t dynamic_n = -2;
  uint64_t out_address = 0, level_address[5] = {};
};

RunResult RunAlign(Harness& h, const std::vector<std::vector<uint8_t>>& inputs,
                   size_t output_bytes) {
  // Writes every input in order, then fills the output with 0xEE. After the run, any byte still
  // 0xEE was never written by the operator.
  RunResult r;
  for (size_t k = 0; k < inputs.size(); ++k) h.WriteInput(static_cast<uint32_t>(k), inputs[k]);
  h.WriteOutput(0, std::vector<uint8_t>(output_bytes, 0xEE));
  qxrt_funccall_t* fcs = nullptr;
  r.err = vrt_testing::CaptureStderr(
      [&] { r.status = qxrtRunCpuSegmentRoiAlign(&fcs, &r.count, h.id(), h.segment()); });
  // The records are copied only on success with a non-null array. The count is still reported on
  // failure.
  if (r.status == qxrtSuccess && fcs != nullptr) r.records.assign(fcs, fcs + r.count);
  r.output = h.ReadOutput(0);
  qxrtInternalRiGetDynamicN(&r.dynamic_n, &qxrt_ri_table[h.id()], 0);
  r.out_address = h.OutputAddress(0);
  // Stops one short of the input count so the ROI tensor, which is always last, is skipped. At
  // most five level addresses are kept.
  for (uint32_t k = 0; k + 1 < inputs.size() && k < 5; ++k) r.level_address[k] = h.InputAddress(k);
  return r;
}

// ---- Generator doubles ------------------------------------------------------------

struct Call {
  // One entry per generator call: the four box values exactly as the generator received them, and
  // the output offset it was told to write to.
  int32_t box[4];
  uint32_t out_offset;
};
// Shared by Q5Double and the tests. Doubles clears it on construction so each test counts only its
// own calls.
std::vector<Call> g_calls;
// The status Q5Double returns on its second call. Doubles resets it to success.
enumqxrtError g_answer_for_roi1 = qxrtSuccess;

enumqxrtError AppendNop(qxrt_dyn_array_t* stream) {
  void* word = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayEmplaceBack(&word, stream));
  return qxrtInternalQ5InitNopInst(word);
}

// Stands in for the Q5 generator. It records the box and output offset, reports 1500 cycles, and
// emits one nop word unless it is told to fail. Q5AOneRecordPerLevel's estimates follow from the
// 1500: two calls give 2 x 1500 / 1000 = 3 us.
enumqxrtError Q5Double(qxrt_dyn_array_t* stream, int32_t xb, int32_t yb, int32_t xe, int32_t ye,
                       int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, uint32_t,
                       uint32_t, qxrt_dimension_t, qxrt_dimension_t, uint32_t, uint32_t,
                       uint32_t out_offset, qxrt_dimension_t, uint32_t, uint32_t, uint32_t,
                       uint32_t, uint32_t, uint8_t, uint64_t* cycles) {
  g_calls.push_back({{xb, yb, xe, ye}, out_offset});
  *cycles = 1500;
  // The size check follows the push, so it fires on the second call. That call is ROI 1 only when
  // ROIs 0 and 1 are generated first, which holds in CpuPathWritesTheOutput, where both boxes
  // share the single level.
  if (g_calls.size() == 2 && g_answer_for_roi1 != qxrtSuccess) return g_answer_for_roi1;
  return AppendNop(stream);
}

class Doubles {
 public:
  // Resets the shared state and installs a set in which only the Q5 entry is the double, while
  // both R31 entries keep their real generators. Tests construct it inside InChild so it lasts for
  // the test body.
  Doubles() {
    g_calls.clear();
    g_answer_for_roi1 = qxrtSuccess;
    qxrt_roi_align_generators_t g = {&Q5Double, &qxrt_internal_genRoiAlignInstForOneRoiR31,
                                     &qxrt_internal_genFPNResizeInstForOneRoiR31};
    qxrtInternalSetRoiAlignGeneratorsForTest(&g);
  }
  // Passes nullptr to the same setter when the test scope ends.
  ~Doubles() { qxrtInternalSetRoiAlignGeneratorsForTest(nullptr); }
};

// ---- Parameters and mapping ---------------------------------------------------------

TEST(RoiAlign, ParameterBlockChecks) {
  // Each case changes the default block in one way (two fields for "canonical 0, L 4") and expects
  // the reader to refuse it with qxrtErrorIllegalCPUOperator. The case name is streamed into the
  // failure message.
  struct Case {
    const char* what;
    void (*edit)(qxrt_roi_align_param_t*);
  } cases[] = {
      {"six levels", [](qxrt_roi_align_param_t* p) { p->levels = 6; }},
      {"no level", [](qxrt_roi_align_param_t* p) { p->levels = 0; }},
      {"stride 3", [](qxrt_roi_align_param_t* p) { p->stride_x[0] = 3; }},
      {"stride 2^21", [](qxrt_roi_align_param_t* p) { p->stride_y[0] = 1u << 21; }},
      {"exponent 20", [](qxrt_roi_align_param_t* p) { p->sampling_exp = 20; }},
      {"largest exponent 16", [](qxrt_roi_align_param_t* p) { p->max_exp = 16; }},
      {"canonical 0, L 4",
       [](qxrt_roi_align_param_t* p) {
         p->levels = 4;
         p->canonical_size = 0;
       }},
      {"fraction bits 40", [](qxrt_roi_align_param_t* p) { p->fraction_bits = 40; }},
      {"boundary mode 4", [](qxrt_roi_align_param_t* p) { p->boundary_mode = 4; }},
  };
  // The reader's complaints go to stderr, which CaptureStderr collects so they do not clutter the
  // test log.
  for (const Case& c : cases) {
    qxrt_roi_align_param_t p = DefaultParams();
    c.edit(&p);
    const std::vector<uint8_t> block = Block(p);
    qxrt_roi_align_param_t read;
    std::string err = vrt_testing::CaptureStderr([&] {
      EXPECT_EQ(qxrtInternalReadRoiAlignParams(&read, block.data(), 116),
                qxrtErrorIllegalCPUOperator)
          << c.what;
    });
  }
  // A four-level default block is accepted and its fields read back. The same bytes with a length
  // of 115 give qxrtErrorIncompatibleVersion, so the length alone decides that error.
  qxrt_roi_align_param_t read;
  const std::vector<uint8_t> good = Block(DefaultParams(4));
  EXPECT_EQ(qxrtInternalReadRoiAlignParams(&read, good.data(), 116), qxrtSuccess);
  EXPECT_EQ(read.levels, 4u);
  EXPECT_EQ(read.stride_x[3], 8u);
  vrt_testing::CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalReadRoiAlignParams(&read, good.data(), 115),
              qxrtErrorIncompatibleVersion);
  });
}

// Box sizes here are in quarter pixels, so 4 * 447 is 447 pixels. Every expectation fits this
// rule: k0 plus one level per doubling of the box over the 224 canonical size, clamped into
// 0..levels-1. For example, 447 is about twice 224, so k0 = 4 would give 5, which becomes 3 with
// four levels.
TEST(RoiAlign, LevelMapping) {
  const qxrt_dimension_t big = {1, 256, 256, 4};
  const qxrt_dimension_t valid[5] = {big, big, big, big, big};
  struct Case {
    uint32_t levels;
    int32_t k0;
    std::array<int16_t, 4> box;  // quarter pixels
    uint32_t level;
  } cases[] = {
      {1, 0, {0, 0, 4 * 447, 4 * 447}, 0}, {4, 4, {0, 0, 4 * 447, 4 * 447}, 3},  // k = 5 clamped
      {4, 2, {0, 0, 4 * 223, 4 * 223}, 2},  // canonical size at k0
      {4, 2, {0, 0, 4 * 111, 4 * 111}, 1}, {4, 0, {0, 0, 4 * 10, 4 * 10}, 0},  // k < 0 clamped
  };
  // The same 256x256 dimensions are passed as both the valid and the aligned shape of every level,
  // so only the box and the parameters decide the mapping.
  for (const Case& c : cases) {
    qxrt_roi_align_param_t p = DefaultParams(c.levels);
    p.canonical_level = c.k0;
    qxrt_decorated_roi_t r;
    uint32_t counts[5] = {};
    ASSERT_EQ(qxrtInternalMapRoiForRoiAlign(&r, counts, c.box.data(), 1, &p, valid, valid),
              qxrtSuccess);
    EXPECT_EQ(r.level, c.level) << c.levels << " " << c.k0 << " " << c.box[2];
    EXPECT_EQ(r.state, QXRT_ROI_MAPPED);
    EXPECT_EQ(counts[c.level], 1u);
  }
  // Non-positive boxes: state 2 on level 0, not counted; no intersection:
  // state 2, counted on its level.
  qxrt_roi_align_param_t p = DefaultParams(1);
  // In the first box the first value (40) exceeds the third (36), so it is non-positive. The
  // second box starts at 5000 quarter pixels, that is 1250 pixels, beyond the 256-pixel level, so
  // it has no intersection.
  const int16_t boxes[] = {40, 0, 36, 8, 5000, 0, 5100, 8};
  qxrt_decorated_roi_t r[2];
  uint32_t counts[5] = {};
  ASSERT_EQ(qxrtInternalMapRoiForRoiAlign(r, counts, boxes, 2, &p, valid, valid), qxrtSuccess);
  EXPECT_EQ(r[0].state, QXRT_ROI_INVALID);
  EXPECT_EQ(r[0].level, 0u);
  EXPECT_EQ(r[1].state, QXRT_ROI_INVALID);
  EXPECT_EQ(counts[0], 1u);
}

// ---- The operator ----------------------------------------------------------------

TEST(RoiAlign, CountHeaderAndDynamicN) {
  // Runs on QXRT_MARCH_UNKNOWN, where no funccall is produced. The header claims three boxes, but
  // max_rois is 2 and the output N is 4.
  InChild([] {
    qxrt_roi_align_param_t p = DefaultParams();
    p.max_rois = 2;
    const Segment s = AlignSegment(p, 8, 8, 4);
    Harness h(s);
    SetMarch(QXRT_MARCH_UNKNOWN);
    ASSERT_EQ(h.error, qxrtSuccess);
    qxrt_log_level.store(3);
    // The explicit header 0x0035 keeps its low bits set; only its upper bits carry the count of
    // three.
    const std::vector<uint8_t> rois = Boxes({{0, 0, 8, 8}, {4, 4, 12, 12}, {0, 0, 4, 4}}, 0x0035);
    RunResult r = RunAlign(h, {Ramp(256, 1), rois}, 64);
    EXPECT_EQ(r.status, qxrtSuccess) << r.err;
    // The dynamic N ends at max_rois (2), not at the header's 3 or the output's 4. The record
    // count is 0 because this march generates nothing.
    EXPECT_EQ(r.dynamic_n, 2);
    EXPECT_EQ(r.count, 0u);
  });
}

TEST(RoiAlign, NoRoisNoFunccalls) {
  // An empty ROI tensor with header 0 on Q5A.
  InChild([] {
    const Segment s = AlignSegment(DefaultParams(), 8, 8, 4);
    Harness h(s, FileMarch(QXRT_MARCH_Q5A));
    SetMarch(QXRT_MARCH_Q5A);
    ASSERT_EQ(h.error, qxrtSuccess);
    RunResult r = RunAlign(h, {Ramp(256, 1), Boxes({}, 0x0000)}, 64);
    EXPECT_EQ(r.status, qxrtSuccess);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.dynamic_n, 0);
    // With no ROIs the output buffer is not touched at all; its slots are not zeroed.
    EXPECT_TRUE(AllBytes(r.output, 0xEE));
  });
}

TEST(RoiAlign, RefusalsWriteNothing) {
  struct Case {
    const char* what;
    qxrt_roi_align_param_t p;
    uint32_t n;
    uint32_t roi_bytes;
    uint32_t rois;
    uint32_t extra_inputs;
    uint32_t out_w;
  };
  // Each variant changes one field of the base block.
  qxrt_roi_align_param_t base = DefaultParams();
  qxrt_roi_align_param_t six = base;
  six.levels = 6;
  qxrt_roi_align_param_t stride3 = base;
  stride3.stride_x[0] = 3;
  qxrt_roi_align_param_t exp20 = base;
  exp20.sampling_exp = 20;
  // "count above aligned n" has three boxes for an N of 2. "ROI data past the feature" needs 16 +
  // 3 * 8 = 40 bytes in a 32-byte feature. "valid w 0" clears the output's valid width.
  const Case cases[] = {
      {"count above aligned n", base, 2, 64, 3, 0, 2},
      {"ROI data past the feature", base, 8, 32, 3, 0, 2},
      {"six levels", six, 2, 64, 1, 1, 2},
      {"stride 3", stride3, 2, 64, 1, 0, 2},
      {"exponent 20", exp20, 2, 64, 1, 0, 2},
      {"valid w 0", base, 2, 64, 1, 0, 0},
  };
  for (const Case& c : cases) {
    InChild([&] {
      // A six-level block cannot build six level inputs here, so its segment is built from the
      // one-level base. The bad block is then written over the params.
      Segment s = AlignSegment(c.p.levels > 5 ? base : c.p, 8, 8, c.n, 2, 2, c.roi_bytes);
      s.params = Block(c.p);
      // Extra level-shaped inputs are put in front of the real ones, five more when levels exceeds
      // 5, so the ROI tensor stays last.
      for (uint32_t k = 0; k < c.extra_inputs + (c.p.levels > 5 ? 5 : 0); ++k)
        s.inputs.insert(s.inputs.begin(),
                        Tensor("x" + std::to_string(k), {1, 2, 2, 4}, QXRT_ELEMENT_INT8));
      if (c.out_w == 0) s.outputs[0].valid[2] = 0;
      Harness h(s, FileMarch(QXRT_MARCH_UNKNOWN));
      SetMarch(QXRT_MARCH_UNKNOWN);
      ASSERT_EQ(h.error, qxrtSuccess) << c.what;
      std::vector<std::array<int16_t, 4>> boxes(c.rois, {0, 0, 8, 8});
      // Every input but the last gets the same 256 seeded bytes; the ROI tensor is appended last.
      std::vector<std::vector<uint8_t>> inputs(s.inputs.size() - 1, Ramp(256, 2));
      inputs.push_back(Boxes(boxes));
      const size_t out_bytes = StoredBytes(s.outputs[0]);
      RunResult r = RunAlign(h, inputs, out_bytes);
      EXPECT_EQ(r.status, qxrtErrorIllegalCPUOperator) << c.what << r.err;
      EXPECT_TRUE(AllBytes(r.output, 0xEE)) << c.what;
    });
  }
}

// Two levels with canonical size 4. The 2x2 px and 1x1 px boxes map to level 0, and the 10x10 px
// box maps to level 1. Q5A builds one funccall per level that holds ROIs, so there are two records
// for three ROIs.
TEST(RoiAlign, Q5AOneRecordPerLevel) {
  InChild([] {
    Doubles doubles;
    qxrt_roi_align_param_t p = DefaultParams(2);
    p.canonical_size = 4;
    p.canonical_level = 0;
    const Segment s = AlignSegment(p, 16, 16, 4);
    Harness h(s, FileMarch(QXRT_MARCH_Q5A));
    SetMarch(QXRT_MARCH_Q5A);
    ASSERT_EQ(h.error, qxrtSuccess);
    // Two small boxes on level 0, one large on level 1.
    const std::vector<uint8_t> rois = Boxes({{0, 0, 8, 8}, {0, 0, 40, 40}, {4, 4, 8, 8}});
    // The inputs are a 1024-byte level 0, a 256-byte level 1 and the ROI tensor. The output holds
    // four 16-byte slots.
    RunResult r = RunAlign(h, {Ramp(1024, 1), Ramp(256, 2), rois}, 256);
    ASSERT_EQ(r.status, qxrtSuccess) << r.err;
    ASSERT_EQ(r.count, 2u);
    uint64_t heap0 = 0, heap1 = 0;
    ASSERT_EQ(qxrtInternalRiGetHeapBaseAddress(&heap0, h.id(), 0), qxrtSuccess);
    ASSERT_EQ(qxrtInternalRiGetHeapBaseAddress(&heap1, h.id(), 1), qxrtSuccess);
    qxrt_ri_record_t* ri = &qxrt_ri_table[h.id()];
    for (uint32_t k = 0; k < 2; ++k) {
      const qxrt_funccall_t& fc = r.records[k];
      EXPECT_EQ(fc.kind, 2u);
      EXPECT_EQ(fc.march, QXRT_MARCH_Q5A);
      EXPECT_EQ(fc.q5.reg[1], ri->intermediate_region);
      EXPECT_EQ(fc.q5.reg[3], ri->intermediate_region);  // levels are intermediates
      EXPECT_EQ(qxrt::Load<uint16_t>(&fc, 112), 256);
      EXPECT_EQ(fc.q5.heap_base[0], heap0);
      EXPECT_EQ(fc.q5.heap_base[1], heap1);
      EXPECT_EQ(fc.q5.heap_reg_index, 2u);
      EXPECT_NE(fc.inst_addr, 0u);
    }
    // One word per ROI, then the return.
    EXPECT_GE(r.records[0].inst_num, 3u);
    // Record 0 carries ROIs 0 and 2, so it has at least two nops plus the return, at 3000 cycles,
    // or 3 us. Record 1 has one ROI at 1500 cycles, which truncates to 1 us.
    EXPECT_GE(r.records[1].inst_num, 2u);
    EXPECT_EQ(r.records[0].estimated_time_us, 3u);  // 2 x 1500 / 1000
    EXPECT_EQ(r.records[1].estimated_time_us, 1u);
    // Calls go level by level, so the second call is ROI 2, not ROI 1. Its offset is 2 slots of 2
    // x 2 x 4 = 16 bytes past ROI 0's, which is 32 bytes.
    ASSERT_EQ(g_calls.size(), 3u);
    // Slots: the output's region offset + index x slot bytes (2 x 2 x 4).
    EXPECT_EQ(g_calls[1].out_offset - g_calls[0].out_offset, 2 * 16u);
  });
}

// ROI 0 is invalid and alone on level 0, so level 0 gets no funccall and only level 1 produces a
// record.
TEST(RoiAlign, InvalidSlotsZeroedWhateverTheirLevel) {
  InChild([] {
    Doubles doubles;
    qxrt_roi_align_param_t p = DefaultParams(2);
    p.canonical_size = 4;
    const Segment s = AlignSegment(p, 16, 16, 4);
    Harness h(s, FileMarch(QXRT_MARCH_Q5));
    SetMarch(QXRT_MARCH_Q5);
    ASSERT_EQ(h.error, qxrtSuccess);
    // ROI 0 non-positive (alone on level 0), ROI 1 on level 1.
    const std::vector<uint8_t> rois = Boxes({{40, 0, 36, 8}, {0, 0, 40, 40}});
    // Slot 0 (bytes 0..15) must be zeroed by the host even though its ROI mapped to level 0. Every
    // later byte, including ROI 1's slot that the double never writes, stays 0xEE.
    RunResult r = RunAlign(h, {Ramp(1024, 1), Ramp(256, 2), rois}, 256);
    ASSERT_EQ(r.status, qxrtSuccess) << r.err;
    EXPECT_EQ(r.count, 1u);
    EXPECT_TRUE(AllBytes(std::vector<uint8_t>(r.output.begin(), r.output.begin() + 16), 0));
    EXPECT_TRUE(AllBytes(std::vector<uint8_t>(r.output.begin() + 16, r.output.end()), 0xEE));
  });
}

// The 32-bit ROI layout combined with refuse_32bit_r31 is refused with qxrtErrorInvalidRoi on R31,
// Q5 and an unknown march alike, and nothing is written.
TEST(RoiAlign, ThirtyTwoBitRoisRefused) {
  for (uint32_t march : {QXRT_MARCH_R31, QXRT_MARCH_Q5, QXRT_MARCH_UNKNOWN}) {
    InChild([&] {
      qxrt_roi_align_param_t p = DefaultParams();
      p.roi_32bit = 1;
      p.refuse_32bit_r31 = 1;
      const Segment s = AlignSegment(p, 8, 8, 4);
      Harness h(s, FileMarch(march));
      SetMarch(march);
      ASSERT_EQ(h.error, qxrtSuccess);
      std::vector<uint8_t> rois(64, 0);
      // The header byte 0x10 is a count of 1 under the count << 4 rule.
      rois[0] = 0x10;
      // In this layout one box is four int32 values starting at byte 16.
      const int32_t rec[4] = {0, 0, 4 << 8, 4 << 8};
      memcpy(rois.data() + 16, rec, 16);
      RunResult r = RunAlign(h, {Ramp(256, 1), rois}, 64);
      EXPECT_EQ(r.status, qxrtErrorInvalidRoi) << march;
      EXPECT_TRUE(AllBytes(r.output, 0xEE));
    });
  }
}

// ---- The CPU kernel ---------------------------------------------------------------------

// Transcription of the pooling rules: one ROI into ph x pw x C.
std::vector<int8_t> Oracle(const qxrt_decorated_roi_t& r, const qxrt_roi_align_param_t& p,
                           const std::vector<int8_t>& level, qxrt_dimension_t lv,
                           qxrt_dimension_t la, uint32_t ph, uint32_t pw, uint32_t C, int s) {
  // The shift is log2 of the level stride plus 2. With stride 1 it is 2, matching the
  // quarter-pixel boxes: a position >> 2 is a pixel row.
  const int sh = static_cast<int>(log2(p.stride_y[r.level])) + 2;
  const int sw = static_cast<int>(log2(p.stride_x[r.level])) + 2;
  // The number of samples per axis is the pooled size times 2^s. For example, ph 2 with s 1 gives
  // 4 rows.
  const int64_t SH = int64_t{ph} << s, SW = int64_t{pw} << s;
  uint32_t step_y, step_x;
  const uint32_t by = static_cast<uint32_t>(r.bottom - r.top),
                 bx = static_cast<uint32_t>(r.right - r.left);
  // In mode 0 the first and last samples land on the box ends. For example, with a span of 20 and
  // two samples the divisor is 1 << 2 = 4, the step is (20 << 2) / 4 = 20, and the samples fall at
  // top and top + 20. A single sample makes the divisor 0 and the step 0.
  if (p.boundary_mode == 0) {
    const uint32_t dy = static_cast<uint32_t>(SH - 1) << sh, dx = static_cast<uint32_t>(SW - 1)
                                                                  << sw;
    step_y = dy == 0 ? 0 : (by << sh) / dy;
    step_x = dx == 0 ? 0 : (bx << sw) / dx;
  } else {
    // The other modes divide the span plus one pixel by the sample count. With span 20, two
    // samples and shift 2, the step is ((20 + 4) << 2) / 8 = 12.
    step_y = ((by + (1u << sh)) << sh) / (static_cast<uint32_t>(SH) << sh);
    step_x = ((bx + (1u << sw)) << sw) / (static_cast<uint32_t>(SW) << sw);
  }
  const int64_t H = lv.h, W = lv.w;
  // Bounds come from the valid shape, but the address uses the aligned width and channel count.
  // Anything outside the valid area reads as 0.
  auto px = [&](int64_t y, int64_t x, uint32_t c) -> int32_t {
    if (y < 0 || y >= H || x < 0 || x >= W) return 0;
    return level[(y * la.w + x) * la.c + c];
  };
  // Builds the sample positions along one axis. Negative positions are raised to 0. Past the last
  // pixel, mode 1 marks the sample as outside, mode 2 repeats the last in-range position, mode 3
  // pins it to the last pixel, and mode 0 keeps the value.
  auto axis = [&](int64_t start, uint32_t step, int64_t n, int64_t extent, int shift,
                  std::vector<int64_t>* pos, std::vector<bool>* out) {
    // prev starts at the start position clamped into range. In mode 2 a run that begins past the
    // edge therefore repeats the last pixel.
    int64_t prev = std::max<int64_t>(std::min(start, (extent - 1) << shift), 0);
    for (int64_t k = 0; k < n; ++k) {
      int64_t v = std::max<int64_t>(start + k * int64_t{step}, 0);
      bool o = false;
      if (v > (extent - 1) << shift) {
        if (p.boundary_mode == 1) o = true;
        if (p.boundary_mode == 2) v = prev;
        if (p.boundary_mode == 3) v = (extent - 1) << shift;
      } else {
        prev = v;
      }
      pos->push_back(v);
      out->push_back(o);
    }
  };
  std::vector<int64_t> ys, xs;
  std::vector<bool> yo, xo;
  axis(r.top, step_y, SH, H, sh, &ys, &yo);
  axis(r.left, step_x, SW, W, sw, &xs, &xo);
  // The full-resolution sample grid holds SH x SW x C values before any pooling pass.
  std::vector<int32_t> grid(SH * SW * C);
  for (int64_t i = 0; i < SH; ++i)
    for (int64_t j = 0; j < SW; ++j) {
      // The pixel row and column are the integer part of each position; the fraction is recovered
      // below as dy and dx.
      int64_t y0 = ys[i] >> sh, x0 = xs[j] >> sw;
      // The base row is capped at H - 2 so that y0 + 1 exists, except for mode 1 samples outside
      // the level. The raise to 0 then covers a level of one row, where H - 2 is -1.
      if (!(p.boundary_mode == 1 && yo[i])) y0 = std::min(y0, H - 2);
      if (!(p.boundary_mode == 1 && xo[j])) x0 = std::min(x0, W - 2);
      y0 = std::max<int64_t>(y0, 0);
      x0 = std::max<int64_t>(x0, 0);
      const int32_t dy = static_cast<int32_t>(ys[i] - (y0 << sh)),
                    dx = static_cast<int32_t>(xs[j] - (x0 << sw));
      for (uint32_t c = 0; c < C; ++c) {
        auto q = [&](int64_t y, int64_t x) {
          // Mode 1 samples outside the level read 0 beyond the edge. All other samples clamp to
          // the last row and column, so a one-row level reads row 0 twice.
          if (p.boundary_mode == 1 && (yo[i] || xo[j])) return px(y, x, c);
          return px(std::min(y, H - 1), std::min(x, W - 1), c);
        };
        // Interpolates horizontally on both rows and then vertically between them, truncating with
        // a right shift at each stage. The result is cut to int8.
        const int32_t t = (q(y0, x0) * ((1 << sw) - dx) + q(y0, x0 + 1) * dx) >> sw;
        const int32_t b = (q(y0 + 1, x0) * ((1 << sw) - dx) + q(y0 + 1, x0 + 1) * dx) >> sw;
        grid[(i * SW + j) * C + c] = static_cast<int8_t>((t * ((1 << sh) - dy) + b * dy) >> sh);
      }
    }
  // Each of the s passes halves both axes. With s 2 and ph 2 the rows go 8, then 4, then 2.
  for (int pass = 0; pass < s; ++pass) {
    const int64_t h2 = (SH >> pass) / 2, w2 = (SW >> pass) / 2, w = SW >> pass;
    std::vector<int32_t> next(h2 * w2 * C);
    for (int64_t i = 0; i < h2; ++i)
      for (int64_t j = 0; j < w2; ++j)
        for (uint32_t c = 0; c < C; ++c) {
          const int32_t a = grid[((2 * i) * w + 2 * j) * C + c],
                        b = grid[((2 * i) * w + 2 * j + 1) * C + c];
          const int32_t d = grid[((2 * i + 1) * w + 2 * j) * C + c],
                        e = grid[((2 * i + 1) * w + 2 * j + 1) * C + c];
          // Max pooling takes the largest of the four values. Averaging sums them and shifts right
          // by 2, which rounds toward negative infinity.
          next[(i * w2 + j) * C + c] =
              p.pooling_mode == 1 ? std::max({a, b, d, e}) : (a + b + d + e) >> 2;
        }
    grid = next;
  }
  return std::vector<int8_t>(grid.begin(), grid.end());
}

// Covers all four boundary modes, both pooling modes and s from 0 to 2, 24 runs in all. max_exp 2
// covers every s.
TEST(RoiAlign, CpuKernelMatchesTranscription) {
  // The level's valid 13x11x4 sits inside an aligned 16x16x8, so its padding rows, columns and
  // channels must never be sampled.
  const qxrt_dimension_t lv = {1, 13, 11, 4}, la = {1, 16, 16, 8};
  std::vector<int8_t> level(16 * 16 * 8);
  std::mt19937 rng(7);
  for (auto& v : level) v = static_cast<int8_t>(rng());
  // Each ROI's slot is 4 x 8 x 4 aligned bytes, of which 2 x 3 x 4 are valid.
  const qxrt_dimension_t ov = {3, 2, 3, 4}, oa = {3, 4, 8, 4};
  for (uint32_t mode = 0; mode < 4; ++mode)
    for (uint32_t pooling = 0; pooling < 2; ++pooling)
      for (int s = 0; s < 3; ++s) {
        qxrt_roi_align_param_t p = DefaultParams();
        p.boundary_mode = mode;
        p.pooling_mode = pooling;
        p.sampling_exp = s;
        p.max_exp = 2;
        // Inside, overhanging the bottom-right corner, starting left of 0.
        const qxrt_decorated_roi_t rois[3] = {{4, 8, 30, 27, 0, 0, QXRT_ROI_MAPPED},
                                              {20, 24, 60, 58, 0, 1, QXRT_ROI_MAPPED},
                                              {-9, -5, 12, 9, 0, 2, QXRT_ROI_MAPPED}};
        // The output is prefilled with 99. The kernel must overwrite the padding around each valid
        // slot with 0, as the expectation below requires.
        std::vector<int8_t> out(3 * 4 * 8 * 4, 99);
        const int8_t* data[1] = {level.data()};
        ASSERT_EQ(qxrtCalculateRoiAlignCPU(out.data(), ov, oa, 1, &lv, &la, data, 3, rois, &p, 1),
                  qxrtSuccess);
        for (uint32_t k = 0; k < 3; ++k) {
          const std::vector<int8_t> want = Oracle(rois[k], p, level, lv, la, 2, 3, 4, s);
          for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 8; ++x)
              for (uint32_t c = 0; c < 4; ++c) {
                const int8_t got = out[((k * 4 + y) * 8 + x) * 4 + c];
                const int8_t expect = y < 2 && x < 3 ? want[(y * 3 + x) * 4 + c] : 0;
                ASSERT_EQ(got, expect) << "mode " << mode << " pooling " << pooling << " s " << s
                                       << " roi " << k << " at " << y << "," << x << "," << c;
              }
        }
      }
}

TEST(RoiAlign, CpuKernelEdgeCases) {
  // Mode 0, s 0, ph 1: the y step divisor is 0 and every row samples at top.
  const qxrt_dimension_t lv = {1, 8, 8, 4}, la = {1, 8, 8, 4};
  std::vector<int8_t> level(8 * 8 * 4);
  // Each row holds 8 x 4 = 32 bytes, so row r is filled with 10r.
  for (size_t i = 0; i < level.size(); ++i)
    level[i] = static_cast<int8_t>(i / 32 * 10);  // row ramp
  const int8_t* data[1] = {level.data()};
  qxrt_roi_align_param_t p = DefaultParams();
  const qxrt_decorated_roi_t roi = {0, 8, 16, 20, 0, 0, QXRT_ROI_MAPPED};  // top row 2
  std::vector<int8_t> out(1 * 1 * 4 * 4);
  // An output of 1 x 4 gives ph 1. The top value 8 is row 2 in quarter pixels, with a zero
  // fraction, so every sample reads 20.
  ASSERT_EQ(qxrtCalculateRoiAlignCPU(out.data(), {1, 1, 4, 4}, {1, 1, 4, 4}, 1, &lv, &la, data, 1,
                                     &roi, &p, 1),
            qxrtSuccess);
  for (int8_t v : out) EXPECT_EQ(v, 20);

  // A level of one row: neighbours stay inside (ASan watches).
  const qxrt_dimension_t one = {1, 1, 8, 4};
  // This run checks only that nothing outside the one-row buffer is read; the output is not
  // compared.
  std::vector<int8_t> row(8 * 4, 5);
  const int8_t* row_data[1] = {row.data()};
  std::vector<int8_t> out2(2 * 2 * 4);
  const qxrt_decorated_roi_t r2 = {0, 0, 20, 8, 0, 0, QXRT_ROI_MAPPED};
  ASSERT_EQ(qxrtCalculateRoiAlignCPU(out2.data(), {1, 2, 2, 4}, {1, 2, 2, 4}, 1, &one, &one,
                                     row_data, 1, &r2, &p, 1),
            qxrtSuccess);

  // Fixed exponent 3 above a largest exponent of 1: scratch sized for 3.
  p.sampling_exp = 3;
  // sampling_exp exceeds max_exp, so a scratch buffer sized from max_exp would be too small for
  // the 16 x 16 samples.
  p.max_exp = 1;
  p.pooling_mode = 1;
  std::vector<int8_t> out3(2 * 2 * 4);
  ASSERT_EQ(qxrtCalculateRoiAlignCPU(out3.data(), {1, 2, 2, 4}, {1, 2, 2, 4}, 1, &lv, &la, data, 1,
                                     &roi, &p, 1),
            qxrtSuccess);
  // The run is compared with the oracle for s 3 and max pooling.
  const std::vector<int8_t> want = Oracle(roi, p, level, lv, la, 2, 2, 4, 3);
  EXPECT_EQ(out3, want);
}

TEST(RoiAlign, MaxPoolingTakesTheLargestOfFourSamples) {
  int8_t src[2 * 2 * 1] = {-5, 7, 3, -1};
  int8_t dst[1] = {0};
  // Of the samples -5, 7, 3 and -1, the largest is 7.
  ASSERT_EQ(qxrtInternalPool2x2(dst, src, 1, 2, 2, 1, 1, 1), qxrtSuccess);
  EXPECT_EQ(dst[0], 7);
  // The average is (-5 + 7 + 3 - 1) >> 2 = 4 >> 2 = 1.
  ASSERT_EQ(qxrtInternalPool2x2(dst, src, 0, 2, 2, 1, 1, 1), qxrtSuccess);
  EXPECT_EQ(dst[0], 1);  // (4 >> 2)
  vrt_testing::CaptureStderr([&] {
    // An odd third argument (3) and a zero fourth argument are refused as illegal. A mode of 2 is
    // reported as not implemented.
    EXPECT_EQ(qxrtInternalPool2x2(dst, src, 0, 3, 2, 1, 1, 1), qxrtErrorIllegalCPUOperator);
    EXPECT_EQ(qxrtInternalPool2x2(dst, src, 0, 2, 0, 1, 1, 1), qxrtErrorIllegalCPUOperator);
    EXPECT_EQ(qxrtInternalPool2x2(dst, src, 2, 2, 2, 1, 1, 1), qxrtErrorFunctionNotImplemented);
  });
}

// The whole path on a march without generators equals the kernel; a
// generator refusing ROI 1 sends only ROI 1 to the CPU.
TEST(RoiAlign, CpuPathWritesTheOutput) {
  // Variant 0 runs both ROIs on the CPU on an unknown march. Variant 1 has the Q5A double refuse
  // ROI 1 with qxrtErrorInvalidRoi. Variant 2 has it refuse with qxrtErrorFunctionNotImplemented.
  for (int variant = 0; variant < 3; ++variant) {
    InChild([&] {
      Doubles doubles;
      g_answer_for_roi1 = variant == 2 ? qxrtErrorFunctionNotImplemented : qxrtErrorInvalidRoi;
      qxrt_roi_align_param_t p = DefaultParams();
      p.sampling_exp = 1;
      p.max_exp = 1;
      const Segment s = AlignSegment(p, 8, 8, 4);
      Harness h(s, FileMarch(variant == 0 ? QXRT_MARCH_UNKNOWN : QXRT_MARCH_Q5A));
      SetMarch(variant == 0 ? QXRT_MARCH_UNKNOWN : QXRT_MARCH_Q5A);
      ASSERT_EQ(h.error, qxrtSuccess);
      const std::vector<uint8_t> level = Ramp(256, 3);
      const std::vector<uint8_t> rois = Boxes({{0, 0, 12, 12}, {4, 4, 24, 20}});
      // Both boxes, 3x3 px and 5x4 px, map to the single level.
      RunResult r = RunAlign(h, {level, rois}, 64);
      // qxrtErrorFunctionNotImplemented from the generator becomes the run's status instead of a
      // move to the CPU.
      if (variant == 2) {
        EXPECT_EQ(r.status, qxrtErrorFunctionNotImplemented);
        return;
      }
      ASSERT_EQ(r.status, qxrtSuccess) << r.err;
      // Variant 1 keeps one funccall for ROI 0 and warns on stderr that ROI 1 goes to the CPU.
      EXPECT_EQ(r.count, variant == 0 ? 0u : 1u);
      if (variant == 1) {
        EXPECT_NE(r.err.find("RoiAlign jit-compile for roi[1] [4, 4, 24, 20] failed. cpu "
                             "calculation may take long time!"),
                  std::string::npos);
      }
      const qxrt_dimension_t lv = {1, 8, 8, 4};
      std::vector<int8_t> lvl(level.begin(), level.end());
      for (uint32_t k = 0; k < 2; ++k) {
        const qxrt_decorated_roi_t roi = {
            k == 0 ? 0 : 4, k == 0 ? 0 : 4, k == 0 ? 12 : 24, k == 0 ? 12 : 20, 0, k,
            QXRT_ROI_MAPPED};
        const std::vector<int8_t> want = Oracle(roi, p, lvl, lv, lv, 2, 2, 4, 1);
        const std::vector<int8_t> got(r.output.begin() + 16 * k, r.output.begin() + 16 * (k + 1));
        // In variant 1, ROI 0's slot belongs to its funccall, which the double fills with a nop
        // only, so the host output there reads zero. ROI 1's slot must match the oracle.
        if (variant == 1 && k == 0) {
          EXPECT_TRUE(AllBytes(std::vector<uint8_t>(got.begin(), got.end()), 0));
        } else {
          EXPECT_EQ(got, want) << "roi " << k;
        }
      }
      // Slots past the ROIs are zero.
      EXPECT_TRUE(AllBytes(std::vector<uint8_t>(r.output.begin() + 32, r.output.end()), 0));
    });
  }
}

// The exported steps check what they read against the segment: a level
// past its inputs, an output it does not have, and a scratch whose sample
// rows or columns do not fit 32 bits are refused before any access.
TEST(RoiAlign, StepsRefuseWhatTheirSegmentLacks) {
  // Each case calls one exported step directly on a segment that lacks what the step reads.
  InChild([] {
    const qxrt_roi_align_param_t p = DefaultParams();
    qxrt_roi_align_param_t three = p;
    three.levels = 3;
    // A segment with one level input and no output.
    Segment no_output = AlignSegment(p, 8, 8, 2);
    no_output.outputs.clear();
    struct Case {
      const char* what;
      Segment s;
      bool cpu;  // the CPU step, else the generation step for level 2
      enumqxrtError status;
    };
    const Case cases[] = {
        {"level past the inputs", AlignSegment(p, 8, 8, 2), false, qxrtErrorIllegalCPUOperator},
        {"no output", no_output, true, qxrtErrorIllegalCPUOperator},
    };
    for (const Case& c : cases) {
      Harness h(c.s, FileMarch(QXRT_MARCH_Q5A));
      SetMarch(QXRT_MARCH_Q5A);
      ASSERT_EQ(h.error, qxrtSuccess) << c.what;
      // A single ROI already marked for the CPU, mapped to level 0.
      qxrt_decorated_roi_t roi = {0, 0, 8, 8, 0, 0, QXRT_ROI_ON_CPU};
      enumqxrtError status = qxrtSuccess;
      const std::string err = vrt_testing::CaptureStderr([&] {
        if (c.cpu) {
          status = qxrtInternalRoiAlignCpu(h.id(), h.segment(), &roi, 1, 1);
        } else {
          qxrt::hostops::InstStream stream;
          ASSERT_EQ(qxrtInternalDynArrayCreate(&stream.array, 8, 16), qxrtSuccess);
          uint64_t estimate = 0;
          // The generator is asked for level 2 of a three-level block on a segment that has only
          // one level input.
          status = qxrt_internal_genRoialignInst(&stream.array, &estimate, 2, h.segment(), 3, 1,
                                                 &roi, 1, &three, h.id(), QXRT_MARCH_Q5A);
        }
      });
      EXPECT_EQ(status, c.status) << c.what << err;
    }
  });
  // Columns of 2^30 sampled 8 times each: refused before the scratch.
  const qxrt_dimension_t lv = {1, 8, 8, 4};
  // An aligned width of 2^30 sampled 2^3 times per column gives 2^33, which does not fit in 32
  // bits.
  std::vector<int8_t> level(8 * 8 * 4, 1);
  const int8_t* data[1] = {level.data()};
  qxrt_roi_align_param_t p = DefaultParams();
  p.max_exp = 3;
  int8_t out = 0;
  vrt_testing::CaptureStderr([&] {
    // No ROIs are passed, so the refusal has to come from the shape check alone, with
    // qxrtErrorMemoryAllocationFail.
    EXPECT_EQ(qxrtCalculateRoiAlignCPU(&out, {1, 1, 1, 1}, {1, 1, 1u << 30, 1}, 1, &lv, &lv, data,
                                       0, nullptr, &p, 1),
              qxrtErrorMemoryAllocationFail);
  });
}

}  // namespace
