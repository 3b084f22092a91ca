// One run instance through every step this layer offers, on a builder model.
#include "qxm/load.h"
#include "ri/funccall.h"
#include "ri/ri_config.h"
#include "ri/ri_test_util.h"

namespace {

using namespace ri_test;
using vrt_testing::CaptureStdout;

// Fills the register fields in the order type, literal, sub, count, unit. The trailing member is
// left empty.
qb::Register Reg(uint32_t type, uint32_t literal = 0, uint32_t sub = 0, uint32_t count = 0,
                 uint32_t unit = 0) {
  return {type, literal, sub, count, unit, {}};
}

TEST(RiRecordsEndToEnd, ClaimConfigureBindComputePrintQueryRelease) {
  // The model has the DDR input "in0" and the "img" feature. Their handles are reached later
  // through l.Feature(0) and l.Feature(1).
  qb::Model m =
      MakeModel({DdrInput("in0"), MakeFeature("img", 1, {1, 32, 64, 16}, {1, 32, 64, 1}, 1)}, 2);
  m.intermediate_size = 4096;
  qb::Funccall& first = m.segments[0].calls[0];
  first.registers = {Reg(QXRT_REGISTER_INPUT_REGIONS),       Reg(QXRT_REGISTER_OUTPUT_REGION, 1),
                     Reg(QXRT_REGISTER_INTERMEDIATE_REGION), Reg(QXRT_REGISTER_PARAM_REGION),
                     Reg(QXRT_REGISTER_LITERAL, 5),          Reg(QXRT_REGISTER_HEAP_REGION)};
  // The second call copies the first and then overrides its ROI flag, input index, window and
  // registers. Its registers are output region 0 and a repeat register with count 1 and unit 2.
  qb::Funccall second = first;
  second.roi_flag = 1;
  second.input_index = 1;
  second.window = {0, 0, 64, 32};
  second.registers = {Reg(QXRT_REGISTER_OUTPUT_REGION, 0), Reg(QXRT_REGISTER_REPEAT, 0, 0, 1, 2)};
  m.segments[0].calls.push_back(second);
  Loaded l = LoadModel(m);

  // The malloc counter and the load-block baseline are both taken before the claim, so the checks
  // after Release cover everything the instance allocated.
  MallocCounter counter;
  const uint64_t blocks = qxm_load_test::LiveBlocks();
  constexpr uint32_t kId = 7;
  qxrt_ri_record_t* ri = Claim(kId, l.model);
  ri->batch_count = 1;
  ri->intermediate_region = 0x600000;
  // Must succeed before the register loop, which reads ri->dynamic_n.data and count.
  ASSERT_EQ(qxrtInternalRiSetDynamicN(ri, 0, 3), qxrtSuccess);

  // Output space 0 is at 0x710000 and space 1 at 0x720000. Registers with output-region literals 0
  // and 1 resolve to these addresses.
  qxrt_output_tensor_space_t regions[2] = {{0x710000, kOutputBytes, 0, 0},
                                           {0x720000, kOutputBytes, 0, 0}};
  qxrt_ri_config_t config = {};
  config.version = QXRT_RI_CONFIG_VERSION;
  config.reserved_word = 3;
  config.output_spaces = regions;
  ASSERT_EQ(qxrtInternalRiTakeOverConfig(kId, &config), qxrtSuccess);
  ASSERT_EQ(qxrtInternalRiCheckOutputRegions(ri), qxrtSuccess);

  qxrt_ri_input_info_t infos[2] = {};
  infos[0].feature_handle = l.Feature(0);
  infos[0].feature_ptr = 0x100000;
  infos[1].input_source = QXRT_INPUT_SOURCE_RESIZER;
  infos[1].feature_handle = l.Feature(1);
  infos[1].y_ptr = 0x200000;
  infos[1].img_height = 480;
  infos[1].img_width = 640;
  infos[1].roi = {0, 100, 200, 0, 1, 32, 64, 1};
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_EQ(qxrtInternalRiCheckInputInfo(&infos[i], l.Feature(i), 0), qxrtSuccess);
  }
  // img_stride was left at zero, and the check fills it from img_width, giving 640.
  EXPECT_EQ(infos[1].img_stride, 640u);
  ASSERT_EQ(qxrtInternalRiBindInputInfo(kId, infos, 2), qxrtSuccess);

  const uint64_t param =
      qxrtInternalGetModelParamAddr(qxrtInternalGetModelDataBase(l.Info()), l.model);
  // Call 0: the input region resolves to infos[0].feature_ptr 0x100000, output literal 1 to
  // 0x720000, then intermediate_region 0x600000, the model param address, the literal 5, and the
  // heap region 0. Call 1: output literal 0 resolves to 0x710000, and the repeat register resolves
  // to 2.
  const std::vector<std::vector<uint64_t>> expected = {{0x100000, 0x720000, 0x600000, param, 5, 0},
                                                       {0x710000, 2}};
  const int32_t* dyn = static_cast<const int32_t*>(ri->dynamic_n.data);
  std::vector<qxrt_funccall_t> calls(2);
  for (uint32_t c = 0; c < 2; ++c) {
    const uint8_t* stored = l.Stored(0, c);
    qxrt_funccall_t& fc = calls[c];
    // kind and march are set by hand; the remaining fields come from the stored call bytes.
    fc.kind = 2;
    fc.march = QXRT_MARCH_Q5;
    fc.inst_addr = qxrtInternalGetModelInstAddr(qxrtInternalGetFunccallInsts(stored), l.model);
    // The instruction count is read at offset 4 and the estimated time at offset 48 of the stored
    // call. These give "instruction length: 4" and "500 us" in the printed header.
    fc.inst_num = qxrt::Load<uint32_t>(stored, 4);
    fc.estimated_time_us = qxrt::Load<uint32_t>(stored, 48);
    fc.ri_id = kId;
    fc.ri_id_valid = 1;
    for (uint32_t r = 0; r < expected[c].size(); ++r) {
      ASSERT_EQ(
          qxrtInternalGetRegisterValue(&fc.q5.reg[r], ri, stored, r, dyn, ri->dynamic_n.count),
          qxrtSuccess)
          << c << "/" << r;
      EXPECT_EQ(fc.q5.reg[r], expected[c][r]) << c << "/" << r;
    }
  }
  ASSERT_EQ(qxrtInternalFillResizerConfig(&calls[1].q5.resizer, ri, l.Stored(0, 1), QXRT_MARCH_Q5),
            qxrtSuccess);
  EXPECT_EQ(qxrtInternalValidateResizerConfig(&calls[1].q5.resizer, QXRT_MARCH_Q5), qxrtSuccess);

  // The instruction address is the only runtime value in the header, so it is formatted in here
  // and the rest is literal.
  char head[256];
  snprintf(head, sizeof(head),
           "\n*** Vantrel OPU Function call:\nMarch = VOSTRELLI\ninstruction address: %#lx\n"
           "instruction length: 4\ncore index: 0\ninterrupt number: 0\nri id: 7\n"
           "estimated execution time: 500 us\n",
           static_cast<unsigned long>(calls[1].inst_addr));
  const std::string out =
      CaptureStdout([&] { EXPECT_EQ(qxrtPrintFunccall(&calls[1]), qxrtSuccess); });
  // r263 is 200 + 64 - 1 and b131 is 100 + 32 - 1, from the roi values bound for input 1.
  EXPECT_EQ(out, std::string(head) +
                     "y address: 0x200000\n"
                     "resizer_img_height: 480\n"
                     "resizer_img_width: 640\n"
                     "img_stride: 640\n"
                     "y_roi: [l200, t100, r263, b131]\n"
                     "step_h = 256, step_w = 256, nearest_padding: false\n"
                     "dest_height = 32, dest_width = 64\n"
                     "reg[0]: 0x710000\n"
                     "reg[1]: 0x2\n"
                     "heap base for core0: 0\n"
                     "heap base for core1: 0\n"
                     "heap register index: 0\n"
                     "heap register index valid: false\n"
                     "*** end\n\n");

  uint64_t address = 0;
  // The input feature resolves to the feature_ptr bound in infos[0].
  ASSERT_EQ(qxrtRiGetFeatureOpuAddress(&address, kId, l.Feature(0)), qxrtSuccess);
  EXPECT_EQ(address, 0x100000u);
  // Feature 3 resolves to output space 1 at 0x720000.
  ASSERT_EQ(qxrtRiGetFeatureOpuAddress(&address, kId, l.Feature(3)), qxrtSuccess);
  EXPECT_EQ(address, 0x720000u);

  // Release must return every counted malloc and every load block. The QXM offload then succeeds
  // only after the instance is gone.
  Release(kId);
  EXPECT_EQ(counter.live, 0);
  EXPECT_EQ(qxm_load_test::LiveBlocks(), blocks);
  EXPECT_EQ(qxrtOffloadQXM(l.qxm), qxrtSuccess);
}

}  // namespace
