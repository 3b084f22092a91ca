// Generation and start: records of each march, interrupts per core, register
// adjustments, generation errors, multi-pass starts and start failures.
#include "ri/ri_run_test_util.h"

namespace {

using namespace ri_run_test;
using vrt_testing::CaptureStderr;

// For each march, three stored calls with 4, 6 and 2 words and times 10, 20 and 30 must come back
// as records. Each record has kind 2, the march tag, its own instruction address, word count and
// time, and run-instance id 1 marked valid. The interrupt number passed to Start (9) goes only on
// the last record, index 2.
TEST(RiRunGenerate, RecordsCarryTheModelMarchStoredValuesAndOneInterrupt) {
  for (const char* march : {"Q5A", "R31"}) {
    SCOPED_TRACE(march);
    InChild([&] {
      Fixture f(ModelWith({OpuSegment({Call(4, 0, 10), Call(6, 0, 20), Call(2, 0, 30)})}), march);
      qxrt_funccall_t* fcs = nullptr;
      uint32_t count = 0;
      ASSERT_EQ(f.Start(1, &fcs, &count, 9), qxrtSuccess);
      ASSERT_EQ(count, 3u);
      // The march string picks the tag the records must carry: "R31" gives QXRT_MARCH_R31, and
      // anything else gives QXRT_MARCH_Q5A.
      const uint32_t tag = std::string(march) == "R31" ? QXRT_MARCH_R31 : QXRT_MARCH_Q5A;
      const uint32_t words[3] = {4, 6, 2}, times[3] = {10, 20, 30};
      for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(fcs[k].kind, 2u);
        EXPECT_EQ(fcs[k].march, tag);
        EXPECT_EQ(fcs[k].inst_addr, OwnInsts(f.l, 0, k));
        EXPECT_EQ(fcs[k].inst_num, words[k]);
        EXPECT_EQ(fcs[k].estimated_time_us, times[k]);
        EXPECT_EQ(fcs[k].interrupt_num, k == 2 ? 9u : 0u);
        EXPECT_EQ(fcs[k].ri_id, 1u);
        EXPECT_EQ(fcs[k].ri_id_valid, 1u);
      }
      const uint64_t region = reinterpret_cast<uint64_t>(f.output);
      // Register 1 of the first record must hold the output buffer's address, read through the r31
      // or q5 view to match the tag.
      EXPECT_EQ(tag == QXRT_MARCH_R31 ? fcs[0].r31.reg[1] : fcs[0].q5.reg[1], region);
      EXPECT_EQ(qxrtRiDestroy(1), qxrtSuccess);
    });
  }
}

// A stored call whose instruction count reaches past its instruction bytes
// would have the accelerator read beyond the stream: refused on each march.
TEST(RiRunGenerate, AStreamShorterThanItsInstructionCountIsRefused) {
  for (const char* march : {"Q5A", "R31"}) {
    SCOPED_TRACE(march);
    InChild([&] {
      // The expected message shows Call(2) stores 16 bytes. Raising the count to 3 claims more
      // instructions than those bytes hold, so generation must fail with IllegalQXM.
      qb::Funccall call = Call(2);
      call.inst_count = 3;
      Fixture f(ModelWith({OpuSegment({call})}), march);
      qxrt_funccall_t* fcs = nullptr;
      uint32_t count = 0;
      enumqxrtError status = qxrtSuccess;
      const std::string err = CaptureStderr([&] { status = f.Start(1, &fcs, &count, 9); });
      EXPECT_EQ(status, qxrtErrorIllegalQXM);
      EXPECT_TRUE(HasError(err, "funccall 0 lists 3 instructions in 16 bytes\n")) << err;
    });
  }
}

// The calls are split 0, 0, 1, 1 across two cores. The interrupt goes on the last record of each
// core's run, not only on the last record overall.
TEST(RiRunGenerate, TwoCoresGetAnInterruptOnTheLastRecordOfEachCore) {
  qb::Model m = ModelWith({OpuSegment({Call(2, 0), Call(2, 0), Call(2, 1), Call(2, 1)})});
  m.core_number = 2;
  Fixture f(m);
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(2, &fcs, &count, 5), qxrtSuccess);
  ASSERT_EQ(count, 4u);
  // Record 1 ends core 0's calls and record 3 ends core 1's calls, so only those two get interrupt
  // 5.
  const uint32_t expected[4] = {0, 5, 0, 5};
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(fcs[k].interrupt_num, expected[k]) << k;
  EXPECT_EQ(qxrtRiDestroy(2), qxrtSuccess);
}

TEST(RiRunGenerate, OutputRegionMovesWithTheBatchAndPerfWithPriorInstructions) {
  qb::Model m = ModelWith({OpuSegment({Call(9), Call(2)})});
  // The second call asks for two runtime-filled registers: the perf counter address, which lands
  // in reg[0], and the output region, which lands in reg[1].
  m.segments[0].calls[1].registers = {{QXRT_REGISTER_HW_PERF, 0, 0, 0, 0, {}},
                                      {QXRT_REGISTER_OUTPUT_REGION, 0, 0, 0, 0, {}}};
  m.hw_perf_flag = 1;
  // 64 perf words give the 256-byte perf buffer checked below, at 4 bytes each.
  m.hw_perf_words = 64;
  Fixture f(m);
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(3, &fcs, &count), qxrtSuccess);
  qxrt_ri_record_t* ri = &qxrt_ri_table[3];
  ASSERT_NE(ri->hw_perf_buffer, 0u);
  EXPECT_EQ(ri->hw_perf_buffer_size, 256u);
  EXPECT_EQ(fcs[1].q5.reg[0], ri->hw_perf_buffer + 16 * 2);  // P = 9
  EXPECT_EQ(fcs[1].q5.perf_reg_present, 1u);

  // Batch 2 of the same segment: + 2 x the output's aligned size.
  ri->current_segment = 0;
  qxrt_funccall_t again[2];
  ASSERT_EQ(qxrtInternalGenFunccallForSegment(again, &count, 3, 0, 2), qxrtSuccess);
  EXPECT_EQ(again[0].q5.reg[1], reinterpret_cast<uint64_t>(f.output) + 2 * kOutputBytes);

  // The model forbids counting: 23.
  const uint8_t* info = f.l.Info();
  // The model info is patched in place to turn perf counting off. The same perf register request
  // then becomes an illegal register type, and the flag is restored before Destroy.
  Poke<uint8_t>(info + offsetof(qxrt_model_info_t, hw_perf_flag), 0);
  enumqxrtError status = qxrtSuccess;
  CaptureStderr([&] { status = qxrtInternalGenFunccallForSegment(again, &count, 3, 0, 0); });
  EXPECT_EQ(status, qxrtErrorIllegalRegisterType);
  Poke<uint8_t>(info + offsetof(qxrt_model_info_t, hw_perf_flag), 1);
  EXPECT_EQ(qxrtRiDestroy(3), qxrtSuccess);
}

// Each refusal needs the cursor placed by hand, so the record is filled directly instead of
// through Start. The cases are a cursor past the end, a CPU segment, and a call that breaks its
// time bound. Then come a core index above 1 and an ROI read of a DDR input.
TEST(RiRunGenerate, RefusesBadSegmentsTimesCoresAndResizerUse) {
  qb::Model m = ModelWith({OpuSegment({Call(2)}), CpuSegment(1), OpuSegment({Call(2)})});
  qb::SegmentExt ext;
  ext.call_exts = true;
  qb::FunccallExt bound;
  // The bound of 50 on segment 2's only call is what the "Bad funccall time" case below runs into.
  bound.time_bound = 50;
  ext.funccall_exts = {bound};
  m.extension = true;
  m.segments[2].ext = ext;
  Fixture f(m);
  ASSERT_EQ(qxrtInternalRiInit(4, f.l.model), qxrtSuccess);
  qxrt_ri_record_t* ri = &qxrt_ri_table[4];
  const uint8_t* info = f.l.Info();
  ri->segments = qxrtInternalGetModelSegmentTable(info);
  // The segment count of 3 is what makes cursor 3 out of range in the first case.
  ri->segment_count = 3;
  ri->batch_count = 1;
  ri->config = f.config;
  const qxrt_ri_input_info_t one = f.infos[0];
  ASSERT_EQ(qxrtInternalRiBindInputInfo(4, &one, 1), qxrtSuccess);
  qxrt_funccall_t fcs[2];
  uint32_t count = 0;
  struct Case {
    uint32_t cursor;
    enumqxrtError status;
    const char* line;
  } cases[] = {
      {3, qxrtErrorInvalidSegmentIndex, "RI 4 has 3 segments, but trying to run segment 3\n"},
      {1, qxrtErrorInvalidSegmentIndex, "generating funccalls for a CPU segment (1)?\n"},
      {2, qxrtErrorIllegalQXM, "Bad funccall time in QXM\n"},
  };
  // Cursor 3 is one past the three segments, cursor 1 is the CPU segment, and cursor 2 is the OPU
  // segment with the time bound.
  for (const Case& c : cases) {
    ri->current_segment = c.cursor;
    enumqxrtError status = qxrtSuccess;
    const std::string err =
        CaptureStderr([&] { status = qxrtInternalGenFunccallForSegment(fcs, &count, 4, 1, 0); });
    EXPECT_EQ(status, c.status) << c.line;
    EXPECT_TRUE(HasError(err, c.line)) << err;
  }
  // A stored core index above 1, and a resizer read of a DDR input.
  const uint8_t* call = f.l.Stored(0, 0);
  ri->current_segment = 0;
  // The stored call's core index is set to 2. This is refused as an invalid funccall, then reset
  // to 0 so the ROI case below fails only on its own fault.
  Poke<uint8_t>(call + offsetof(qxrt_funccall_info_t, core_index), 2);
  enumqxrtError status = qxrtSuccess;
  CaptureStderr([&] { status = qxrtInternalGenFunccallForSegment(fcs, &count, 4, 1, 0); });
  EXPECT_EQ(status, qxrtErrorInvalidFunccall);
  Poke<uint8_t>(call + offsetof(qxrt_funccall_info_t, core_index), 0);
  // Turning on the ROI flag for a call that reads a DDR input must be refused as a bad input
  // index, with the logged reason matched below.
  Poke<uint16_t>(call + offsetof(qxrt_funccall_info_t, roi_flag), 1);
  const std::string err =
      CaptureStderr([&] { status = qxrtInternalGenFunccallForSegment(fcs, &count, 4, 1, 0); });
  EXPECT_EQ(status, qxrtErrorInvalidInputIndex);
  EXPECT_TRUE(HasError(err, "DDR or pyramid input should not have ROI for FUNCCALL\n"));
  Poke<uint16_t>(call + offsetof(qxrt_funccall_info_t, roi_flag), 0);
  EXPECT_EQ(qxrtRiDestroy(4), qxrtSuccess);
}

// The model is compiled for batches of 4 and is fed 10 items, so the run takes 3 passes of 4, 4
// and 2. The last pass fills its two spare slots by repeating its last real item. Dynamic N 0 is
// set to the real count of that pass.
TEST(RiRunStart, PassesOfAnAlignedBatchRepeatTheLastItemAndSetDynamicN) {
  qb::Model m = ModelWith({OpuSegment({Call(2)})}, 4);
  m.features[0].dyn_n = 0;
  Fixture f(m, "Q5A", 10, 3 * 4 * kOutputBytes);
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(5, &fcs, &count), qxrtSuccess);
  qxrt_ri_record_t* ri = &qxrt_ri_table[5];
  EXPECT_EQ(ri->batch_count, 3u);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(fcs[2].interrupt_num, 7u);
  EXPECT_EQ(fcs[0].interrupt_num, 0u);
  const qxrt_ri_input_info_t* bound = nullptr;
  ASSERT_EQ(qxrtRiGetInputInfo(&bound, 5), qxrtSuccess);
  const uint64_t base = reinterpret_cast<uint64_t>(f.input);
  // Pass 3 holds items 8 and 9. Slots 2 and 3 repeat item 9, and inputs are 256 bytes apart, so
  // slot k points at base + 256 × item.
  const uint64_t items[4] = {8, 9, 9, 9};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(bound[k].feature_ptr, base + 256 * items[k]) << k;
  int32_t n = 0;
  ASSERT_EQ(qxrtInternalRiGetDynamicN(&n, ri, 0), qxrtSuccess);
  // 2 is the number of real items in the last pass of 4.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(ri->current_segment, 1u);
  EXPECT_EQ(qxrtRiDestroy(5), qxrtSuccess);
}

TEST(RiRunStart, BadBatchCountsFreeTheIdAgain) {
  Fixture f(ModelWith({OpuSegment({Call(2)})}));
  // Zero items and 4097 items are both refused as a bad batch count. After the refusal, slot 6
  // must be free again rather than left claimed.
  for (uint32_t items : {0u, 4097u}) {
    // A zero count still gets one element, so per_input points at real storage while the count
    // itself stays 0.
    std::vector<qxrt_ri_input_info_t> infos(items == 0 ? 1 : items, f.infos[0]);
    const qxrt_ri_input_info_t* per_input[1] = {infos.data()};
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    enumqxrtError status = qxrtSuccess;
    CaptureStderr([&] {
      status = qxrtRiBatchStart(&fcs, &count, f.l.model, per_input, &items, &f.config, 6, 1);
    });
    EXPECT_EQ(status, qxrtErrorInvalidBatchCount);
    EXPECT_EQ(qxrt_ri_table[6].in_use, 0u);
  }
}

// With 2 items the run needs several passes, and a model with a CPU and an OPU segment is refused
// for that. Id 7 is released before returning.
TEST(RiRunStart, SeveralPassesNeedASingleSegment) {
  Fixture f(ModelWith({CpuSegment(1), OpuSegment({Call(2)})}), "Q5A", 2);
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  enumqxrtError status = qxrtSuccess;
  const std::string err = CaptureStderr([&] { status = f.Start(7, &fcs, &count); });
  EXPECT_EQ(status, qxrtErrorIllegalModel);
  EXPECT_TRUE(HasError(err, "model \"m\" has multiple segments. It can not be started"));
  EXPECT_EQ(qxrt_ri_table[7].in_use, 0u);
}

// An all-zero output space makes Start fail with IllegalOutputRegion. This error is returned
// without being reported under its own name, and the id stays claimed. A second Start on id 8
// therefore sees RiIsInUse until Destroy frees it, after which a valid config starts normally.
TEST(RiRunStart, OutputRegionFailuresHoldTheIdUntilDestroyed) {
  Fixture f(ModelWith({OpuSegment({Call(2)})}));
  qxrt_output_tensor_space_t spaces[1] = {};
  f.config.output_spaces = spaces;
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  enumqxrtError status = qxrtSuccess;
  std::string err = CaptureStderr([&] { status = f.Start(8, &fcs, &count); });
  EXPECT_EQ(status, qxrtErrorIllegalOutputRegion);
  EXPECT_EQ(Reports(err, "qxrtErrorIllegalOutputRegion"), 0u) << err;
  CaptureStderr([&] { status = f.Start(8, &fcs, &count); });
  EXPECT_EQ(status, qxrtErrorRiIsInUse);
  EXPECT_EQ(qxrtRiDestroy(8), qxrtSuccess);
  f.config.output_spaces = nullptr;
  EXPECT_EQ(f.Start(8, &fcs, &count), qxrtSuccess);
  EXPECT_EQ(qxrtRiDestroy(8), qxrtSuccess);
}

// These refusals all happen before or during setup and leave nothing held. They are single-item
// Start on a model compiled for batch 2, a refuse flag, perf counting on two cores, and a heap too
// small. In each case id 9 must be free and the model's run-instance reference count back at 0.
TEST(RiRunStart, RefusalsThatDestroyAndThoseThatNeverClaim) {
  {
    qb::Model m = ModelWith({OpuSegment({Call(2)})}, 2);
    Fixture f(m);
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    enumqxrtError status = qxrtSuccess;
    const std::string err = CaptureStderr(
        [&] { status = qxrtRiStart(&fcs, &count, f.l.model, f.infos.data(), &f.config, 9, 1); });
    EXPECT_EQ(status, qxrtErrorIllegalRIConfig);
    EXPECT_TRUE(HasError(err, "is compiled with input batch size 2, please use qxrtRiBatchStart"));
    EXPECT_EQ(qxrt_ri_table[9].in_use, 0u);
  }
  struct Case {
    const char* name;
    void (*edit)(qb::Model*);
    enumqxrtError status;
  } cases[] = {
      {"refused", [](qb::Model* m) { m->refuse = 1; }, qxrtErrorFunctionNotImplemented},
      {"multi-core perf",
       [](qb::Model* m) {
         m->hw_perf_flag = 1;
         m->core_number = 2;
       },
       qxrtErrorFunctionNotImplemented},
      {"heap too small", [](qb::Model* m) { m->heap_size = 256; }, qxrtErrorIllegalHeapRegion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InChild([&] {
      qb::Model m = ModelWith({OpuSegment({Call(2)})});
      c.edit(&m);
      Fixture f(m);
      if (m.heap_size != 0) {  // the model now needs more than the heap holds
        Poke<uint32_t>(f.l.Info() + offsetof(qxrt_model_info_t, heap_size), 1u << 20);
      }
      qxrt_funccall_t* fcs = nullptr;
      uint32_t count = 0;
      enumqxrtError status = qxrtSuccess;
      CaptureStderr(
          [&] { status = qxrtRiStart(&fcs, &count, f.l.model, f.infos.data(), &f.config, 9, 1); });
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(qxrt_ri_table[9].in_use, 0u);
      EXPECT_EQ(qxrtInternalGetQxmRiRefCount(f.l.slot()), 0u);
    });
  }
}

// A running instance on id 10 holds the heap and a model reference. A batch start on id 11 with
// zero items must fail without touching either count. Only destroying id 10 then drops the model
// reference by one.
TEST(RiRunStart, AFailedStartLeavesAnotherInstancesReferencesAlone) {
  qb::Model m = ModelWith({OpuSegment({Call(2)})});
  m.heap_size = 256;
  Fixture f(m);
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(10, &fcs, &count), qxrtSuccess);
  int32_t refs = 0;
  ASSERT_EQ(qxrtInternalGetHeapRefCnt(&refs, qxrt_ri_table[10].heap_id), qxrtSuccess);
  const uint32_t slot_refs = qxrtInternalGetQxmRiRefCount(f.l.slot());
  std::vector<qxrt_ri_input_info_t> none(1, f.infos[0]);
  const qxrt_ri_input_info_t* per_input[1] = {none.data()};
  const uint32_t zero = 0;
  CaptureStderr([&] {
    EXPECT_EQ(qxrtRiBatchStart(&fcs, &count, f.l.model, per_input, &zero, &f.config, 11, 1),
              qxrtErrorInvalidBatchCount);
  });
  int32_t after = 0;
  ASSERT_EQ(qxrtInternalGetHeapRefCnt(&after, qxrt_ri_table[10].heap_id), qxrtSuccess);
  EXPECT_EQ(after, refs);
  EXPECT_EQ(qxrtInternalGetQxmRiRefCount(f.l.slot()), slot_refs);
  EXPECT_EQ(qxrtRiDestroy(10), qxrtSuccess);
  EXPECT_EQ(qxrtInternalGetQxmRiRefCount(f.l.slot()), slot_refs - 1);
}

// Only the exact value "1" in QXRT_DISABLE_HW_PERF turns perf counting off. "1 " with a trailing
// space and "11" both still allocate the perf buffer.
TEST(RiRunStart, HwPerfSwitchNeedsExactlyOne) {
  struct Case {
    const char* value;
    bool buffer;
  } cases[] = {{"1", false}, {"1 ", true}, {"11", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    InChild([&] {
      setenv("QXRT_DISABLE_HW_PERF", c.value, 1);
      qb::Model m = ModelWith({OpuSegment({Call(2)})});
      m.hw_perf_flag = 1;
      m.hw_perf_words = 16;
      Fixture f(m);
      qxrt_funccall_t* fcs = nullptr;
      uint32_t count = 0;
      ASSERT_EQ(f.Start(12, &fcs, &count), qxrtSuccess);
      EXPECT_EQ(qxrt_ri_table[12].hw_perf_buffer != 0, c.buffer);
      EXPECT_EQ(qxrtRiDestroy(12), qxrtSuccess);
    });
  }
}

// With the chip clock at 900 MHz and a 600 MHz reference set, Start puts five padding snippets
// before the model's own call, giving 6 records in all. Each snippet is 8 instructions long, takes
// 100 µs both estimated and fixed, and has fc_flag 1. The model's call follows at index 5 with its
// own instructions.
TEST(RiRunStart, FrequencyPaddingPrependsSnippetsWhenAReferenceClockIsSet) {
  InChild([] {
    OpenExtensionLibrary();
    opu_standin_set_version(1, 3, 0);
    opu_standin_set_clock(900000000);
    qxrtInternalSetFreqReferenceClockForTest(600000000);
    Fixture f(ModelWith({OpuSegment({Call(2, 0, 1000)})}));
    const qxrt_model_runtime_info_t* rt = nullptr;
    ASSERT_EQ(qxrtInternalGetModelRuntimeInfo(&rt, f.l.model), qxrtSuccess);
    ASSERT_EQ(rt->core0_estimated_time, 1000u);
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(f.Start(13, &fcs, &count), qxrtSuccess);
    ASSERT_EQ(count, 6u);
    for (uint32_t k = 0; k < 5; ++k) {
      EXPECT_EQ(fcs[k].estimated_time_us, 100u);
      EXPECT_EQ(fcs[k].fixed_time_us, 100u);
      EXPECT_EQ(fcs[k].inst_num, 8u);
      EXPECT_NE(fcs[k].inst_addr, 0u);
      EXPECT_EQ(fcs[k].fc_flag, 1u);
    }
    EXPECT_EQ(fcs[5].inst_addr, OwnInsts(f.l, 0, 0));
    EXPECT_EQ(qxrtRiDestroy(13), qxrtSuccess);
  });
  InChild([] {  // without the setter nothing is padded, whatever the chip
    OpenExtensionLibrary();
    opu_standin_set_version(1, 3, 0);
    opu_standin_set_clock(900000000);
    Fixture f(ModelWith({OpuSegment({Call(2, 0, 1000)})}));
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(f.Start(13, &fcs, &count), qxrtSuccess);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(qxrtRiDestroy(13), qxrtSuccess);
  });
}

// The padding time in µs is split into a list of snippet indices, returned with its length. 0 µs
// gives no snippets, and 2500000 µs stops at 20 entries, the size of the output array here.
TEST(RiRunFrequency, SelectionDecomposesAndTrims) {
  struct Case {
    uint64_t us;
    std::vector<uint32_t> indices;
  } cases[] = {
      {40002, {1, 1, 1, 1, 5}},
      {10000, std::vector<uint32_t>(10, 2)},
      {2500000, std::vector<uint32_t>(20, 0)},
      {22009, {1, 1, 2, 2, 5, 5, 5, 5, 5, 5, 5, 5}},
      {0, {}},
  };
  for (const Case& c : cases) {
    qxrt_freq_padding_time_us.store(c.us);
    uint32_t indices[20] = {};
    const uint32_t n = qxrtInternalSelectFrequencyInsts(indices);
    EXPECT_EQ(std::vector<uint32_t>(indices, indices + n), c.indices) << c.us;
  }
  // The padding time is a global, so it is cleared to keep later tests from being padded.
  qxrt_freq_padding_time_us.store(0);
}

}  // namespace

namespace {

using namespace ri_run_test;

// Each (first, second) pair becomes 8 bytes: first in bytes 0–3 and second in bytes 4–7, in host
// byte order.
std::vector<uint8_t> PatchWords(const std::vector<std::pair<int32_t, int32_t>>& pairs) {
  std::vector<uint8_t> bytes(pairs.size() * 8);
  for (size_t k = 0; k < pairs.size(); ++k) {
    memcpy(&bytes[8 * k], &pairs[k].first, 4);
    memcpy(&bytes[8 * k + 4], &pairs[k].second, 4);
  }
  return bytes;
}

// A dynamic segment (unit 4, max 16, index 0): call 0 keeps its 4 words,
// call 1 keeps 2 of 10 below N 100, call 2 is static. Per-N sizes in bytes.
qb::Model DynamicModel(uint32_t size_at_8) {
  qb::Funccall keep = Call(4, 0, 40);
  keep.dynamic = true;
  // All four words of call 0 carry the pair (-1, 0).
  keep.patch_words = PatchWords(std::vector<std::pair<int32_t, int32_t>>(4, {-1, 0}));
  qb::Funccall mostly = Call(10, 0, 100);
  mostly.dynamic = true;
  std::vector<std::pair<int32_t, int32_t>> v(10, {0, 100});
  // Call 1's ten words use (0, 100) except words 0 and 9, which use (-1, 0). These are the 2 kept
  // words the header comment mentions.
  v[0] = v[9] = {-1, 0};
  mostly.patch_words = PatchWords(v);
  qb::Model m = ModelWith({OpuSegment({keep, mostly, Call(2)})}, 8);
  m.features[0].dyn_n = 0;
  m.extension = true;
  qb::SegmentExt ext;
  ext.dyn_flag = 1;
  ext.dyn_n_index = 0;
  ext.dyn_unit = 4;
  ext.dyn_max = 16;
  m.segments[0].ext = ext;
  // n = 4 multiples; sizes, then 4 x 3 times.
  std::vector<uint32_t> table = {4, 32, size_at_8, 128, 128};
  for (uint32_t k = 0; k < 12; ++k) table.push_back(7 + k);
  // The params blob is sized in bytes, 4 per table entry.
  m.segments[0].params.resize(table.size() * 4);
  memcpy(m.segments[0].params.data(), table.data(), table.size() * 4);
  return m;
}

// Five items against batch 8 run the dynamic path. Call 0 keeps all 4 words in new storage, call 1
// keeps too little and is dropped, and static call 2 uses its own instructions and takes the
// closing interrupt 7.
TEST(RiRunDynamic, PrunesForNAndDropsCallsThatKeepTooLittle) {
  Fixture f(DynamicModel(64), "Q5A", 5);
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(14, &fcs, &count), qxrtSuccess);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(fcs[0].inst_num, 4u);
  EXPECT_NE(fcs[0].inst_addr, OwnInsts(f.l, 0, 0));
  // 32 bytes cover call 0's 4 kept instructions at 8 bytes each, as in the 2-instruction, 16-byte
  // case earlier. The copy must match the original word for word.
  EXPECT_EQ(memcmp(reinterpret_cast<void*>(fcs[0].inst_addr),
                   reinterpret_cast<void*>(OwnInsts(f.l, 0, 0)), 32),
            0);
  EXPECT_EQ(fcs[0].estimated_time_us, 40u);  // 4 of 4 kept, no cache
  EXPECT_EQ(fcs[1].inst_addr, OwnInsts(f.l, 0, 2));
  EXPECT_EQ(fcs[1].interrupt_num, 7u);
  EXPECT_EQ(qxrtRiDestroy(14), qxrtSuccess);
}

// With 16 as the per-N size, the block cannot hold the kept code. Start fails with IllegalQXM and
// id 15 is released.
TEST(RiRunDynamic, APerNBlockTooSmallForTheKeptCodeIsRefused) {
  Fixture f(DynamicModel(16), "Q5A", 5);
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  enumqxrtError status = qxrtSuccess;
  vrt_testing::CaptureStderr([&] { status = f.Start(15, &fcs, &count); });
  EXPECT_EQ(status, qxrtErrorIllegalQXM);
  EXPECT_EQ(qxrt_ri_table[15].in_use, 0u);
}

// The stored dynamic maximum is lowered to 8 and 8 items are supplied, so N reaches the maximum.
// No pruning happens, and all three records point at the model's own instructions.
TEST(RiRunDynamic, AnAlignedNAtTheMaximumUsesTheStaticCode) {
  Fixture f(DynamicModel(64), "Q5A", 5);
  f.infos.resize(8, f.infos[0]);  // aligned 8 reaches the lowered maximum
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  Poke<uint32_t>(qxrtInternalGetSegmentExtendInfo(qxrtInternalGetModelSegmentTable(f.l.Info())) +
                     offsetof(qxrt_segment_extend_info_t, dynamic_max),
                 8);
  ASSERT_EQ(f.Start(16, &fcs, &count), qxrtSuccess);
  ASSERT_EQ(count, 3u);
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(fcs[k].inst_addr, OwnInsts(f.l, 0, k)) << k;
  EXPECT_EQ(qxrtRiDestroy(16), qxrtSuccess);
}

}  // namespace
