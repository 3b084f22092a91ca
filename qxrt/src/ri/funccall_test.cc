// Register values, third-march register kinds and the funccall printer.
#include "ri/funccall.h"

#include "qxm/load.h"
#include "ri/ri_config.h"
#include "ri/ri_test_util.h"

namespace {

using namespace ri_test;
using vrt_testing::CaptureStderr;
using vrt_testing::CaptureStdout;

// Record slot that every fixture test claims, binds and queries. TearDown looks at qxrt_ri_table
// for this slot and releases it only while it is still in use, so a test that released it itself
// is not released twice.
constexpr uint32_t kId = 2;

// Model: in0 memory input, in1 pyramid input (valid 8 x 32 x 3), three
// outputs; segment 0 has one call with the given registers. Both inputs are
// bound: in0 at 0x1000, in1 with Y 0x20000, UV 0x30000, stride 64, ROI top 2,
// left 16.
class RiRecordsRegisters : public ::testing::Test {
 protected:
  // Loads the model for `march`, claims slot kId and prepares the record in a fixed order: batch
  // count and intermediate region, then the output config, the output-region check and last the
  // input binding. The output region holds exactly three outputs of kOutputBytes, so output i
  // starts at 0x800000 + i x kOutputBytes. An ASSERT failing here returns from Build only.
  void Build(const std::vector<qb::Register>& registers, const std::string& march = "Q5 ",
             qb::Feature ddr = DdrInput()) {
    // The second input is aligned 1 x 8 x 32 x 16 against a valid 1 x 8 x 32 x 3, and the model
    // has three outputs.
    qb::Model m = MakeModel({ddr, MakeFeature("in1", 1, {1, 8, 32, 16}, {1, 8, 32, 3}, 2)}, 3);
    // A query's register index r is the position of that register in this list.
    m.segments[0].calls[0].registers = registers;
    l_ = LoadModel(m, march);
    ri_ = Claim(kId, l_.model);
    ri_->batch_count = 1;
    ri_->intermediate_region = 0x440000;
    qxrt_ri_config_t config = {};
    config.version = QXRT_RI_CONFIG_VERSION;
    config.output_region = 0x800000;
    config.output_region_size = 3 * kOutputBytes;
    ASSERT_EQ(qxrtInternalRiTakeOverConfig(kId, &config), qxrtSuccess);
    ASSERT_EQ(qxrtInternalRiCheckOutputRegions(ri_), qxrtSuccess);
    infos_[0].feature_handle = l_.Feature(0);
    infos_[0].feature_ptr = 0x1000;
    // These values give the expected pyramid addresses: Y at 0x20000 + top 2 x stride 64 + left 16
    // = 0x20090, and UV at 0x30000 + (2 / 2) x 64 + 16 = 0x30050.
    infos_[1].input_source = QXRT_INPUT_SOURCE_PYRAMID;
    infos_[1].feature_handle = l_.Feature(1);
    infos_[1].y_ptr = 0x20000;
    infos_[1].uv_ptr = 0x30000;
    infos_[1].img_stride = 64;
    infos_[1].img_width = 32;
    infos_[1].roi.start_h = 2;
    infos_[1].roi.start_w = 16;
    Bind();
  }
  // Rebinds infos_ after a test has edited them; later queries see the values bound last.
  void Bind() { ASSERT_EQ(qxrtInternalRiBindInputInfo(kId, infos_, 2), qxrtSuccess); }
  // Release and offload are each guarded, so TearDown also works when Build stopped part way or
  // when the test already released slot kId.
  void TearDown() override {
    if (qxrt_ri_table[kId].in_use != 0) Release(kId);
    if (l_.qxm != 0) {
      EXPECT_EQ(qxrtOffloadQXM(l_.qxm), qxrtSuccess);
    }
  }
  // Queries register r with `dyn` as the dynamic values (null data and count 0 when it is empty)
  // and keeps the captured stderr in err_ for the message checks.
  enumqxrtError Value(uint32_t r, uint64_t* value, const std::vector<int32_t>& dyn = {}) {
    enumqxrtError status = qxrtSuccess;
    err_ = CaptureStderr([&] {
      status = qxrtInternalGetRegisterValue(value, ri_, l_.Stored(), r, dyn.data(),
                                            static_cast<uint32_t>(dyn.size()));
    });
    return status;
  }
  // The loaded model, unloaded in TearDown; then the claimed record, the two input infos that Bind
  // binds, and the stderr of the last Value call.
  Loaded l_;
  qxrt_ri_record_t* ri_ = nullptr;
  qxrt_ri_input_info_t infos_[2] = {};
  std::string err_;
};

// Fields in parameter order: type, literal, sub, count, unit, with the last member left empty.
qb::Register Reg(uint32_t type, uint32_t literal = 0, uint32_t sub = 0, uint32_t count = 0,
                 uint32_t unit = 0) {
  return {type, literal, sub, count, unit, {}};
}

// One register of each value kind, where expected[r] is register r's value. Output literal 2
// selects the third output, at 0x800000 + 2 x kOutputBytes. The heap region reads 0 here, and the
// pyramid registers carry literal 1, the index of the pyramid input.
TEST_F(RiRecordsRegisters, ValuesOfTheRegionsAndLiterals) {
  Build({Reg(QXRT_REGISTER_INPUT_REGIONS), Reg(QXRT_REGISTER_OUTPUT_REGION, 2),
         Reg(QXRT_REGISTER_INTERMEDIATE_REGION), Reg(QXRT_REGISTER_HEAP_REGION),
         Reg(QXRT_REGISTER_PARAM_REGION), Reg(QXRT_REGISTER_LITERAL, 0xBEEF),
         Reg(QXRT_REGISTER_HALF_LITERAL, 7), Reg(QXRT_REGISTER_HW_PERF),
         Reg(QXRT_REGISTER_HW_PERF_SIZE), Reg(QXRT_REGISTER_PYRAMID_Y_ADDRESS, 1),
         Reg(QXRT_REGISTER_PYRAMID_UV_ADDRESS, 1), Reg(QXRT_REGISTER_PYRAMID_UV_STRIDE, 1)});
  // The perf buffer is set on the record after binding and still shows up, so these values are
  // read when the register is queried.
  ri_->hw_perf_buffer = 0x9000;
  ri_->hw_perf_buffer_size = 512;
  const uint64_t param =
      qxrtInternalGetModelParamAddr(qxrtInternalGetModelDataBase(l_.Info()), l_.model);
  const std::vector<uint64_t> expected = {0x1000,
                                          0x800000 + 2 * kOutputBytes,
                                          0x440000,
                                          0,
                                          param,
                                          0xBEEF,
                                          7,
                                          0x9000,
                                          512,
                                          0x20000 + 2 * 64 + 16,
                                          0x30000 + 1 * 64 + 16,
                                          64};
  // Each value starts at 1, which no expected value equals, so a success that leaves the output
  // unwritten still fails.
  for (uint32_t r = 0; r < expected.size(); ++r) {
    uint64_t value = 1;
    ASSERT_EQ(Value(r, &value), qxrtSuccess) << r << err_;
    EXPECT_EQ(value, expected[r]) << r;
  }
}

// Registers are Reg(type, literal, sub, count, unit), and each query passes one dynamic value n.
// Register 0 (unit 4) gives 3 for n = 9, while register 2, with unit 0, gives 0.
TEST_F(RiRecordsRegisters, Repeat) {
  Build({Reg(QXRT_REGISTER_REPEAT, 0, 0, 1, 4), Reg(QXRT_REGISTER_REPEAT, 0, 4, 4, 1),
         Reg(QXRT_REGISTER_REPEAT, 0, 0, 1, 0), Reg(QXRT_REGISTER_REPEAT, 0, 0, 0, 1),
         Reg(QXRT_REGISTER_REPEAT, 0, 0xFFFFFFF0u, 0x20, 1),
         Reg(QXRT_REGISTER_REPEAT, 1, 0, 1, 1)});
  uint64_t value = 0;
  ASSERT_EQ(Value(0, &value, {9}), qxrtSuccess);
  EXPECT_EQ(value, 3u);
  // With sub 4 and count 4 the value is 0 below n = 4, rises by one per step of n (4 to 1, 5 to 2,
  // 7 to 4) and stays at 4 for n = 20.
  for (auto [n, want] : {std::pair<int32_t, uint64_t>{3, 0}, {5, 2}, {20, 4}, {4, 1}, {7, 4}}) {
    ASSERT_EQ(Value(1, &value, {n}), qxrtSuccess);
    EXPECT_EQ(value, want) << n;
  }
  ASSERT_EQ(Value(2, &value, {9}), qxrtSuccess);
  EXPECT_EQ(value, 0u);
  // Count 0 (register 3) and sub 0xFFFFFFF0 with count 0x20 (register 4) are both refused as an
  // invalid batch count, with the same message.
  for (uint32_t r : {3u, 4u}) {
    EXPECT_EQ(Value(r, &value, {9}), qxrtErrorInvalidBatchCount) << r;
    EXPECT_TRUE(HasError(err_, "batch count is 0 or exceeded UINT32_MAX.\n"));
  }
  // Register 5 has literal 1 while only one dynamic value is passed. A dynamic value of -1 is
  // refused for register 0, which accepted 9 above.
  EXPECT_EQ(Value(5, &value, {9}), qxrtErrorForDeveloper);
  EXPECT_TRUE(HasError(err_, "Repeat index is too big\n"));
  EXPECT_EQ(Value(0, &value, {-1}), qxrtErrorForDeveloper);
  EXPECT_TRUE(HasError(err_, "Invalid dynamic_n in QXM\n"));
}

// Rebinds with ROI top 3 and left 4. The UV address needs an even top and left, and fails with the
// parity message only, with no alignment text. The Y address 0x20000 + 3 x 0x40 + 4 = 0x200c4
// fails the bus-width check, whereas 0x20090 passed it in the first test.
TEST_F(RiRecordsRegisters, PyramidAddressChecks) {
  Build({Reg(QXRT_REGISTER_PYRAMID_UV_ADDRESS, 1), Reg(QXRT_REGISTER_PYRAMID_Y_ADDRESS, 1)});
  infos_[1].roi.start_h = 3;
  infos_[1].roi.start_w = 4;
  Bind();
  uint64_t value = 0;
  EXPECT_EQ(Value(0, &value), qxrtErrorInvalidResizerParam);
  EXPECT_TRUE(HasError(err_, "ROI in YUV must start from even coord, got top = 3, left = 4\n"));
  EXPECT_EQ(err_.find("aligned"), std::string::npos);
  EXPECT_EQ(Value(1, &value), qxrtErrorInvalidAddress);
  EXPECT_TRUE(HasError(err_,
                       "Pyramid Y address is not aligned to bus width! y_addr = 0x20000 + 0x3 "
                       "* 0x40 + 0x4 = 0x200c4\n"));
}

// Register 4, input 0 through INPUT_REGIONS, is kept out of the table because it succeeds while
// input 0 comes from DDR. Output 3 is one past the three outputs, and input 2 is one past the two
// inputs. The unknown type 20 gives an illegal-type error with literal 1 but an illegal-value
// error with literal 0.
TEST_F(RiRecordsRegisters, RefusedDescriptors) {
  Build({Reg(QXRT_REGISTER_OUTPUT_REGION, 3), Reg(QXRT_REGISTER_ZERO_REGION),
         Reg(QXRT_REGISTER_EMPTY, 1), Reg(20, 1), Reg(QXRT_REGISTER_INPUT_REGIONS),
         Reg(QXRT_REGISTER_INPUT_REGIONS, 0, 1), Reg(QXRT_REGISTER_INPUT_REGIONS, 2),
         Reg(QXRT_REGISTER_REPEAT_LITERAL), Reg(20)});
  struct Case {
    uint32_t r;
    enumqxrtError status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, qxrtErrorInvalidOutputIndex, "FUNCCALL uses output 3, but m has only 3 output(s)\n"},
      {1, qxrtErrorIllegalRegisterValue, "invalid register type.\n"},
      {2, qxrtErrorIllegalRegisterValue, "literal should be 0 for register type EMPTY\n"},
      {3, qxrtErrorIllegalRegisterType, "qxrtErrorIllegalRegisterType\nfile="},
      {5, qxrtErrorInvalidInputIndex, "qxrtErrorInvalidInputIndex\nfile="},
      {6, qxrtErrorInvalidInputIndex, "FUNCCALL uses input 2, but m has only 2 input(s)\n"},
      {7, qxrtErrorIllegalRegisterValue, "invalid register type.\n"},
      {8, qxrtErrorIllegalRegisterValue, "invalid register type.\n"},
  };
  // 0x55 survives every failure, so a refused register never writes the output.
  uint64_t value = 0x55;
  for (const Case& c : cases) {
    EXPECT_EQ(Value(c.r, &value), c.status) << c.r;
    EXPECT_NE(err_.find(c.message), std::string::npos) << c.r << ": " << err_;
  }
  EXPECT_EQ(value, 0x55u);
  // The same register 4 that passed for a DDR input is refused once input 0 is rebound as a
  // resizer input.
  infos_[0].input_source = QXRT_INPUT_SOURCE_RESIZER;
  Bind();
  EXPECT_EQ(Value(4, &value), qxrtErrorIllegalInputSourceType);
  EXPECT_TRUE(HasError(err_, "RI input 0 should be from DDR, but got resizer instead.\n"));
}

// Third-march model with one input and a single PYRAMID_Y_STRIDE register. The value follows the
// aligned width, 6, and not img_stride 4. An aligned width of 25 with 4 channels is refused as an
// invalid config. Each case loads, claims, releases and offloads on its own, so slot kId is free
// for the next case.
TEST_F(RiRecordsRegisters, ThirdMarchStrides) {
  InChild([] {
    struct Case {
      std::array<uint32_t, 4> aligned;
      enumqxrtError status;
      uint64_t value;
    };
    for (const Case& c :
         {Case{{1, 4, 25, 4}, qxrtErrorInvalidConfig, 0}, Case{{1, 4, 6, 16}, qxrtSuccess, 6}}) {
      qb::Model m = MakeModel({MakeFeature("in0", 1, c.aligned, {1, 4, 4, 3})}, 1);
      m.segments[0].calls[0].registers = {Reg(QXRT_REGISTER_PYRAMID_Y_STRIDE)};
      Loaded l = LoadModel(m, "R31");
      qxrt_ri_record_t* ri = Claim(kId, l.model);
      qxrt_ri_input_info_t info = {};
      info.feature_ptr = 0x1000;
      info.img_stride = 4;
      ASSERT_EQ(qxrtInternalRiBindInputInfo(kId, &info, 1), qxrtSuccess);
      uint64_t value = 0;
      enumqxrtError status = qxrtSuccess;
      // No dynamic values are passed: a null pointer and count 0.
      const std::string err = CaptureStderr(
          [&] { status = qxrtInternalGetRegisterValue(&value, ri, l.Stored(), 0, nullptr, 0); });
      EXPECT_EQ(status, c.status) << err;
      if (status == qxrtSuccess) {
        EXPECT_EQ(value, c.value);
      }
      Release(kId);
      EXPECT_EQ(qxrtOffloadQXM(l.qxm), qxrtSuccess);
    }
  });
}

// Kind of each register type on the third march, indexed by type value, for a zeroed record.
// HW_PERF and HW_PERF_SIZE give 256 and 259 once hw_perf_buffer is non-zero, so their kinds depend
// on the record.
TEST(RiRecordsRegisterKinds, ThirdMarchMapping) {
  qxrt_ri_record_t ri = {};
  const std::vector<uint32_t> kinds = {255, 256, 256, 256, 257, 258, 256, 255, 256, 256,
                                       259, 259, 259, 259, 259, 255, 255, 255, 255};
  for (uint32_t type = 0; type < kinds.size(); ++type)
    EXPECT_EQ(qxrtInternalGetR31RegisterKind(type, &ri), kinds[type]) << type;
  ri.hw_perf_buffer = 0x100;
  EXPECT_EQ(qxrtInternalGetR31RegisterKind(QXRT_REGISTER_HW_PERF, &ri), 256u);
  EXPECT_EQ(qxrtInternalGetR31RegisterKind(QXRT_REGISTER_HW_PERF_SIZE, &ri), 259u);
}

// ---- Printer -------------------------------------------------------------------

qxrt_funccall_t Common(uint32_t march) {
  // Header fields shared by every printer test; kCommonText prints them in this order, and
  // CommonText fills in the march name.
  qxrt_funccall_t fc = {};
  fc.kind = 2;
  fc.march = march;
  fc.inst_addr = 0x7f0000001000;
  fc.inst_num = 24;
  fc.core_index = 1;
  fc.interrupt_num = 5;
  fc.estimated_time_us = 130;
  fc.ri_id = 7;
  fc.ri_id_valid = 1;
  return fc;
}

const char kCommonText[] =
    "\n*** Vantrel OPU Function call:\n"
    "March = %s\n"
    "instruction address: 0x7f0000001000\n"
    "instruction length: 24\n"
    "core index: 1\n"
    "interrupt number: 5\n"
    "ri id: 7\n"
    "estimated execution time: 130 us\n";

// The header with `march` put in place of %s; 512 bytes hold it with room to spare for the names
// used here.
std::string CommonText(const char* march) {
  char buffer[512];
  snprintf(buffer, sizeof(buffer), kCommonText, march);
  return buffer;
}

// The first march prints only non-zero reg entries (reg[0] and reg[3]). It then prints both heap
// bases even when they are zero, the heap register index with its valid flag, and the debug
// address. status starts as an error, so the call itself must write success.
TEST(RiRecordsPrinter, FirstMarchWithoutResizer) {
  qxrt_funccall_t fc = Common(QXRT_MARCH_Q5);
  fc.q5.reg[0] = 0x1000;
  fc.q5.reg[3] = 0x20;
  fc.q5.heap_base[1] = 0x4000;
  fc.q5.heap_reg_index = 2;
  fc.q5.heap_reg_index_valid = 1;
  fc.debug_addr = 0x880;
  enumqxrtError status = qxrtErrorForDeveloper;
  const std::string out = CaptureStdout([&] { status = qxrtPrintFunccall(&fc); });
  EXPECT_EQ(status, qxrtSuccess);
  EXPECT_EQ(out, CommonText("VOSTRELLI") +
                     "reg[0]: 0x1000\n"
                     "reg[3]: 0x20\n"
                     "heap base for core0: 0\n"
                     "heap base for core1: 0x4000\n"
                     "heap register index: 2\n"
                     "heap register index valid: true\n"
                     "debug addr: 0x880\n"
                     "*** end\n\n");
}

// With ri_id_valid 0 the ri id line is left out. The resizer lines follow the time line even when
// they are all zero, and roi_left_subpixel 9 does not appear (l0).
TEST(RiRecordsPrinter, ResizerLines) {
  qxrt_funccall_t fc = Common(QXRT_MARCH_Q5A);
  fc.ri_id_valid = 0;
  fc.q5.resizer.roi_left_subpixel = 9;
  std::string out = CaptureStdout([&] { EXPECT_EQ(qxrtPrintFunccall(&fc), qxrtSuccess); });
  EXPECT_NE(out.find("March = VOSTRELLI2\n"), std::string::npos);
  EXPECT_EQ(out.find("ri id"), std::string::npos);
  EXPECT_NE(out.find("estimated execution time: 130 us\n"
                     "y_roi: [l0, t0, r0, b0]\n"
                     "step_h = 0, step_w = 0, nearest_padding: false\n"
                     "dest_height = 0, dest_width = 0\n"
                     "heap base for core0: 0\n"),
            std::string::npos)
      << out;
  // Brace order differs from print order here: -2, 33, 4, 85 print as top -2, bottom 33, left 4,
  // right 85, and 1 prints as nearest_padding true.
  fc.q5.resizer = {0x2000, 0x3000, 100, 200, 208, -2, 33, 4, 85, 0, 0, 300, 130, 1, 0, 32, 48};
  out = CaptureStdout([&] { qxrtPrintFunccall(&fc); });
  EXPECT_NE(out.find("y address: 0x2000\n"
                     "uv address: 0x3000\n"
                     "resizer_img_height: 100\n"
                     "resizer_img_width: 200\n"
                     "img_stride: 208\n"
                     "y_roi: [l4, t-2, r85, b33]\n"
                     "step_h = 300, step_w = 130, nearest_padding: true\n"
                     "dest_height = 32, dest_width = 48\n"),
            std::string::npos)
      << out;
}

// Every kind is set to unused first, because a zeroed kind is 0 and kind 0 is printed, as
// reg[11](type0) shows. snapshot_inst_index comes before the registers. A zero register value
// prints as 0 and others with 0x, and perf end prints false because it is left 0.
TEST(RiRecordsPrinter, ThirdMarch) {
  qxrt_funccall_t fc = Common(QXRT_MARCH_R31);
  for (auto& kind : fc.r31.reg_kind) kind = QXRT_R31_REG_KIND_UNUSED;
  fc.r31.reg_kind[0] = 256;
  fc.r31.reg[0] = 0xA000;
  fc.r31.reg_kind[4] = 259;
  fc.r31.reg_kind[11] = 0;
  fc.r31.reg[11] = 3;
  fc.r31.heap_base[0] = 0x10;
  fc.r31.perf_enabled = 1;
  fc.r31.snapshot_inst_index = 12;
  const std::string out = CaptureStdout([&] { EXPECT_EQ(qxrtPrintFunccall(&fc), qxrtSuccess); });
  EXPECT_EQ(out, CommonText("KEMRA") +
                     "snapshot_inst_index: 12\n"
                     "reg[0](type256): 0xa000\n"
                     "reg[4](type259): 0\n"
                     "reg[11](type0): 0x3\n"
                     "heap base for core0: 0x10\n"
                     "heap base for core1: 0\n"
                     "perf enabled: true\n"
                     "perf end: false\n"
                     "*** end\n\n");
}

// An unknown march still prints the common header and then stops with an illegal-march error. A
// null pointer reports memory overflow exactly once on stderr.
TEST(RiRecordsPrinter, UnknownMarchAndNull) {
  qxrt_funccall_t fc = Common(QXRT_MARCH_Q6);
  enumqxrtError status = qxrtSuccess;
  const std::string out = CaptureStdout([&] { status = qxrtPrintFunccall(&fc); });
  EXPECT_EQ(status, qxrtErrorIllegalMARCH);
  EXPECT_EQ(out, CommonText("unknown march"));
  std::string err = CaptureStderr([&] { status = qxrtPrintFunccall(nullptr); });
  EXPECT_EQ(status, qxrtErrorMemoryOverflow);
  EXPECT_EQ(Reports(err, "qxrtErrorMemoryOverflow"), 1u);
}

}  // namespace
