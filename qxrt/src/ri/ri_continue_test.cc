// Continue, destroy, deep free, the finishing step with its segment-done
// markers, and preemption.
#include <chrono>

#include "qxm/resources.h"
#include "ri/ri_run_test_util.h"

namespace {

using namespace ri_run_test;
using vrt_testing::CaptureStderr;
using vrt_testing::CaptureStdout;

// CPU operator doubles.
int g_cpu_calls = 0;
// Tests continue, destroy, deep free, the segment-done markers, performance-range extension and
// preemption on run instances built by the Fixture helper. Each test uses a distinct ri id in the
// shared qxrt_ri_table. CPU operators are installed through the test setters with the doubles
// below and unset or restored after use: one counts calls, one fails, and one returns three
// funccalls queued for release at the next segment. Runtime output is captured with CaptureStderr
// or CaptureStdout and matched on message text. Some tests run inside InChild.
enumqxrtError CountingOperator(uint32_t, const uint8_t*) {
  ++g_cpu_calls;
  return qxrtSuccess;
}
// Fails through QXRT_REPORT; the tests expect this status to come back from qxrtRiContinue.
enumqxrtError FailingOperator(uint32_t, const uint8_t*) {
  return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
}

qxrt_funccall_t* g_roi_calls = nullptr;
// Returns three funccalls at 0x1000, 0x1010 and 0x1020. It queues the array on
// free_at_next_segment, so the release at the start of the next continue pass frees it.
enumqxrtError ThreeFunccalls(qxrt_funccall_t** fcs, uint32_t* count, uint32_t ri_id,
                             const uint8_t*) {
  auto* array = static_cast<qxrt_funccall_t*>(qxrtInternalHookCalloc(3, sizeof(qxrt_funccall_t)));
  for (uint32_t k = 0; k < 3; ++k) {
    array[k].kind = 2;
    array[k].march = QXRT_MARCH_Q5A;
    array[k].inst_num = 2;
    array[k].inst_addr = 0x1000 + 16 * k;
  }
  qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(array), QXRT_RI_MEM_HOST, 0, 0};
  EXPECT_EQ(qxrtInternalRiAppendMemFreeAtNextSegment(ri_id, &entry), qxrtSuccess);
  g_roi_calls = array;
  *fcs = array;
  *count = 3;
  return qxrtSuccess;
}

// A single OPU segment is fully handed out by Start, so the instance is done before any continue.
// Continue then produces nothing and, at log level 3, prints the exit line to stdout.
TEST(RiRunContinue, AOneStageModelEndsAtTheFirstContinue) {
  Fixture f(ModelWith({OpuSegment({Call(2)})}));
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(20, &fcs, &count), qxrtSuccess);
  uint8_t done = 9;
  ASSERT_EQ(qxrtRiIsDone(&done, 20), qxrtSuccess);
  EXPECT_EQ(done, 1u);
  // The log level is raised only around the call and set back to 0 afterwards.
  qxrt_log_level.store(3);
  enumqxrtError status = qxrtSuccess;
  const std::string out = CaptureStdout([&] { status = qxrtRiContinue(&fcs, &count, 20, 7); });
  qxrt_log_level.store(0);
  EXPECT_EQ(status, qxrtSuccess);
  EXPECT_EQ(count, 0u);
  EXPECT_NE(out.find("ri[20] no more funccall generated. Expect to exit."), std::string::npos);
  EXPECT_EQ(qxrtRiDestroy(20), qxrtSuccess);
}

// The segments are OPU, CPU, OPU. After Start's one call the next segment is CPU, and one continue
// runs the operator once and returns the two calls of the last segment.
TEST(RiRunContinue, CpuSegmentsRunAndTheNextStageFollows) {
  qxrtInternalSetCpuOperatorForTest(1, &CountingOperator);
  Fixture f(ModelWith({OpuSegment({Call(2)}), CpuSegment(1), OpuSegment({Call(4), Call(6)})}));
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(21, &fcs, &count), qxrtSuccess);
  ASSERT_EQ(count, 1u);
  uint8_t cpu = 0;
  ASSERT_EQ(qxrtRiNextSegmentInvolveCpu(&cpu, 21), qxrtSuccess);
  EXPECT_EQ(cpu, 1u);
  g_cpu_calls = 0;
  ASSERT_EQ(qxrtRiContinue(&fcs, &count, 21, 4), qxrtSuccess);
  EXPECT_EQ(g_cpu_calls, 1);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(fcs[0].inst_addr, OwnInsts(f.l, 2, 0));
  // The last funccall carries the given interrupt 4, and the finishing step records the array as
  // last_funccalls.
  EXPECT_EQ(fcs[1].interrupt_num, 4u);
  EXPECT_EQ(qxrt_ri_table[21].last_funccalls, fcs);
  // The cursor is now at the end, so a further continue returns nothing.
  ASSERT_EQ(qxrtRiContinue(&fcs, &count, 21, 4), qxrtSuccess);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(qxrtRiDestroy(21), qxrtSuccess);
  // Unsets the operator so later tests see none installed for class 1.
  qxrtInternalSetCpuOperatorForTest(1, nullptr);
}

// The operator's three funccalls are copied ahead of the OPU segment's one, giving 4.
TEST(RiRunContinue, OperatorFunccallsLeadTheStageArray) {
  qxrtInternalSetCpuFunccallOperatorForTest(4, &ThreeFunccalls);
  Fixture f(ModelWith({OpuSegment({Call(2)}), CpuSegment(4), OpuSegment({Call(4)})}));
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(22, &fcs, &count), qxrtSuccess);
  ASSERT_EQ(qxrtRiContinue(&fcs, &count, 22, 4), qxrtSuccess);
  ASSERT_EQ(count, 4u);
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(fcs[k].inst_addr, 0x1000u + 16 * k);
  EXPECT_EQ(fcs[3].inst_addr, OwnInsts(f.l, 2, 0));
  EXPECT_EQ(qxrtRiDestroy(22), qxrtSuccess);
  qxrtInternalSetCpuFunccallOperatorForTest(4, nullptr);
}

// The operator fails: its status is returned as is, the warning is printed, and the cursor stays
// on the CPU segment at index 1.
TEST(RiRunContinue, FailingOperatorsAndBadSegmentsFail) {
  {
    const qxrt_cpu_operator_fn previous = qxrtInternalSetCpuOperatorForTest(2, &FailingOperator);
    Fixture f(ModelWith({OpuSegment({Call(2)}), CpuSegment(2), OpuSegment({Call(4)})}));
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(f.Start(23, &fcs, &count), qxrtSuccess);
    enumqxrtError status = qxrtSuccess;
    const std::string err = CaptureStderr([&] { status = qxrtRiContinue(&fcs, &count, 23, 4); });
    EXPECT_EQ(status, qxrtErrorFunctionNotImplemented);
    EXPECT_NE(err.find("forward cpu segments for ri[23] failed!"), std::string::npos);
    EXPECT_EQ(qxrt_ri_table[23].current_segment, 1u);
    EXPECT_EQ(qxrtRiDestroy(23), qxrtSuccess);
    // Restores the operator that was installed before this case.
    qxrtInternalSetCpuOperatorForTest(2, previous);
  }
  // In a child process, a model ending in CpuSegment(11) under march "Q5 " is expected to fail the
  // continue with qxrtErrorForDeveloper, and destroy still succeeds afterwards.
  InChild([] {
    qxrtInternalSetCpuOperatorForTest(1, &CountingOperator);
    Fixture f(ModelWith({OpuSegment({Call(2)}), CpuSegment(1), CpuSegment(11)}), "Q5 ");
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(f.Start(24, &fcs, &count), qxrtSuccess);
    enumqxrtError status = qxrtSuccess;
    CaptureStderr([&] { status = qxrtRiContinue(&fcs, &count, 24, 4); });
    EXPECT_EQ(status, qxrtErrorForDeveloper);
    EXPECT_EQ(qxrtRiDestroy(24), qxrtSuccess);
  });
}

// After Start, one continue runs the CPU segment and passes the OPU segment that has no calls.
// Because that pass produced nothing, it goes on through the second CPU segment and returns the
// single call of segment 4.
TEST(RiRunContinue, AnAcceleratorSegmentWithoutCallsIsPassed) {
  Fixture f(ModelWith({OpuSegment({Call(2)}), CpuSegment(1), OpuSegment({}), CpuSegment(1),
                       OpuSegment({Call(4)})}));
  qxrtInternalSetCpuOperatorForTest(1, &CountingOperator);
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(25, &fcs, &count), qxrtSuccess);
  ASSERT_EQ(qxrtRiContinue(&fcs, &count, 25, 4), qxrtSuccess);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(fcs[0].inst_addr, OwnInsts(f.l, 4, 0));
  EXPECT_EQ(qxrtRiDestroy(25), qxrtSuccess);
  qxrtInternalSetCpuOperatorForTest(1, nullptr);
}

// Id 30 is in range but not claimed, and 256 is refused as an illegal id. The failure of the
// nested qxrtRiIsDone is expected to show at least two report lines.
TEST(RiRunContinue, StatusQueriesCheckTheId) {
  uint8_t value = 0;
  enumqxrtError status = qxrtSuccess;
  CaptureStderr([&] { status = qxrtRiIsDone(&value, 30); });
  EXPECT_EQ(status, qxrtErrorRiIsNotInUse);
  const std::string err = CaptureStderr([&] { status = qxrtRiNextSegmentInvolveCpu(&value, 256); });
  EXPECT_EQ(status, qxrtErrorIllegalRIID);
  EXPECT_GE(Reports(err, "qxrtErrorIllegalRIID"), 2u);
}

// Keeps the array Start produced running through opu_standin_hold_next, so destroy polls for the
// full 1000 x 500 us. The elapsed time is allowed down to 450 ms, and the record stays in use
// after the refusal.
TEST(RiRunContinue, WaitsHalfASecondForARunningArrayThenGivesUp) {
  OpenExtensionLibrary();
  Fixture f(ModelWith({OpuSegment({Call(2)})}));
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(26, &fcs, &count), qxrtSuccess);
  ASSERT_EQ(cnn_core_open(0), 0);
  opu_standin_hold_next(1, 1000);
  ASSERT_EQ(qx_opu_core_set_fc_prio(fcs, count, 1, 0, 0), 0);
  ASSERT_EQ(opu_standin_wait_held(1, 1000), 1);
  const auto t0 = std::chrono::steady_clock::now();
  enumqxrtError status = qxrtSuccess;
  const std::string err = CaptureStderr([&] { status = qxrtRiDestroy(26); });
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(status, qxrtErrorRiIsInUse);
  EXPECT_GE(waited, std::chrono::milliseconds(450));
  EXPECT_NE(err.find("can not destroy a still running RI. already waited for 500000 us.\n"),
            std::string::npos);
  EXPECT_EQ(qxrt_ri_table[26].in_use, 1u);
  EXPECT_EQ(qxrtRiDestroy(26), qxrtSuccess);
}

// Id 40 is not claimed and 300 is illegal. Forty OPU blocks grow free_at_destroy to capacity 64;
// destroy frees them all and leaves the record all zero.
TEST(RiRunDestroy, ChecksIdsAndReleasesEverythingQueued) {
  enumqxrtError status = qxrtSuccess;
  std::string err = CaptureStderr([&] { status = qxrtRiDestroy(40); });
  EXPECT_EQ(status, qxrtErrorRiIsNotInUse);
  EXPECT_GE(Reports(err, "qxrtErrorRiIsNotInUse"), 1u);
  CaptureStderr([&] { status = qxrtRiDestroy(300); });
  EXPECT_EQ(status, qxrtErrorIllegalRIID);

  const uint64_t live = qxm_load_test::LiveBlocks();
  ASSERT_EQ(qxrtInternalRiInit(41, QXRT_RI_DUMMY_MODEL), qxrtSuccess);
  for (int k = 0; k < 40; ++k) {
    qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(DevAlloc(64)), QXRT_RI_MEM_OPU,
                                      64, 0};
    ASSERT_EQ(qxrtInternalRiAppendMemFreeAtDestroy(41, &entry), qxrtSuccess);
  }
  EXPECT_EQ(qxrt_ri_table[41].free_at_destroy.capacity, 64u);
  EXPECT_EQ(qxrtRiDestroy(41), qxrtSuccess);
  EXPECT_EQ(qxm_load_test::LiveBlocks(), live);
  const qxrt_ri_record_t zero = {};
  EXPECT_EQ(memcmp(&qxrt_ri_table[41], &zero, sizeof(zero)), 0);

  // A bad kind stops the release once; the next destroy completes.
  ASSERT_EQ(qxrtInternalRiInit(42, QXRT_RI_DUMMY_MODEL), qxrtSuccess);
  // Kind 9 matches no case. Destroy frees the good entry queued before it, then stops with
  // qxrtErrorInvalidMemoryPool after zeroing the bad entry, so the second destroy finds nothing
  // left and succeeds.
  qxrt_ri_mem_free_entry_t bad = {0x1234, 9, 0, 0};
  qxrt_ri_mem_free_entry_t good = {reinterpret_cast<uint64_t>(qxrtInternalHookMalloc(8)),
                                   QXRT_RI_MEM_HOST, 8, 0};
  ASSERT_EQ(qxrtInternalRiAppendMemFreeAtNextSegment(42, &good), qxrtSuccess);
  ASSERT_EQ(qxrtInternalRiAppendMemFreeAtNextSegment(42, &bad), qxrtSuccess);
  CaptureStderr([&] { status = qxrtRiDestroy(42); });
  EXPECT_EQ(status, qxrtErrorInvalidMemoryPool);
  EXPECT_EQ(qxrtRiDestroy(42), qxrtSuccess);
}

// Deep free is refused while an instance is in use and, after destroy, while the model stays
// loaded. Once the buffers are freed and the model is offloaded it succeeds, and the live block
// count returns to the baseline.
TEST(RiRunDestroy, DeepFreeWaitsForInstancesAndFiles) {
  InChild([] {
    const uint64_t baseline = qxm_load_test::LiveBlocks();
    Fixture* f = new Fixture(ModelWith({OpuSegment({Call(2)})}));
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(f->Start(43, &fcs, &count), qxrtSuccess);
    EXPECT_EQ(qxrtDeepFreeMemory(), qxrtErrorRiIsInUse);
    EXPECT_EQ(qxrtRiDestroy(43), qxrtSuccess);
    EXPECT_EQ(qxrtDeepFreeMemory(), qxrtErrorQXMIdIsBusy);
    qxrtInternalOpuMemFree(f->input);
    qxrtInternalOpuMemFree(f->output);
    ASSERT_EQ(qxrtOffloadQXM(f->l.qxm), qxrtSuccess);
    delete f;
    EXPECT_EQ(qxrtDeepFreeMemory(), qxrtSuccess);
    EXPECT_EQ(qxm_load_test::LiveBlocks(), baseline);
  });
}

// Two cores with two calls each and the done check switched on: Start yields 6 funccalls, with a
// check-done funccall after each core's run at positions 2 and 5.
TEST(RiRunMarkers, CheckDoneFunccallsFollowEachCoresRun) {
  qb::Model m = ModelWith({OpuSegment({Call(2, 0), Call(2, 0), Call(2, 1), Call(2, 1)})});
  m.core_number = 2;
  Fixture f(m);
  f.config.enable_opu_segment_done_check = 1;
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(44, &fcs, &count, 6), qxrtSuccess);
  ASSERT_EQ(count, 6u);
  qxrt_load_resources_t res;
  qxrtInternalGetLoadResources(&res);
  // Each check carries the interrupt instead of the call before it. Its two registers point at
  // this record's 64-byte slot for that core, base + 64 * (core + 2 * ri_id); for core 1 of ri 44
  // that is base + 64 * 89 = base + 5696.
  for (uint32_t k : {2u, 5u}) {
    const uint32_t core = k == 2 ? 0 : 1;
    EXPECT_EQ(fcs[k].inst_addr, res.check_done_insts) << k;
    EXPECT_EQ(fcs[k].inst_num, res.check_done_length / 8);
    EXPECT_EQ(fcs[k].interrupt_num, 6u);
    EXPECT_EQ(fcs[k - 1].interrupt_num, 0u);
    EXPECT_EQ(fcs[k].core_index, core);
    EXPECT_EQ(fcs[k].ri_id_valid, 0u);
    EXPECT_EQ(fcs[k].q5.reg[0], res.check_done_region + 64 * (core + 2 * 44));
    EXPECT_EQ(fcs[k].q5.reg[1], res.echo_region + 64 * (core + 2 * 44));
  }
  // done_check_cores holds one bit per checked core, so cores 0 and 1 give 3.
  EXPECT_EQ(qxrt_ri_table[44].done_check_cores, 3u);
  uint8_t done = 9;
  ASSERT_EQ(qxrtRiCurrentOpuSegmentIsDone(&done, 44), qxrtSuccess);
  EXPECT_EQ(done, 0u);
  // What the check snippet does on the device: echo := marker.
  for (uint32_t core = 0; core < 2; ++core) {
    const uint32_t offset = 64 * (core + 2 * 44);
    memcpy(reinterpret_cast<void*>(res.echo_region + offset),
           reinterpret_cast<void*>(res.check_done_region + offset), 16);
  }
  // With both cores' 16-byte echoes matching their markers, the query now reports done.
  ASSERT_EQ(qxrtRiCurrentOpuSegmentIsDone(&done, 44), qxrtSuccess);
  EXPECT_EQ(done, 1u);

  // Cores 0, 1, 0 cannot each end with one check.
  qxrt_funccall_t mixed[3] = {};
  mixed[1].core_index = 1;
  qxrt_funccall_t* array = mixed;
  uint32_t n = 3;
  enumqxrtError status = qxrtSuccess;
  // The refusal leaves the caller's array and count untouched.
  CaptureStderr([&] { status = qxrtInternalAppendCheckDoneFunccalls(44, &array, &n); });
  EXPECT_EQ(status, qxrtErrorForDeveloper);
  EXPECT_EQ(array, mixed);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(qxrtRiDestroy(44), qxrtSuccess);
}

// Querying segment completion without enable_opu_segment_done_check is refused with
// qxrtErrorInvalidConfig.
TEST(RiRunMarkers, QueryNeedsTheCheckSwitch) {
  Fixture f(ModelWith({OpuSegment({Call(2)})}));
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(45, &fcs, &count), qxrtSuccess);
  uint8_t done = 0;
  enumqxrtError status = qxrtSuccess;
  const std::string err = CaptureStderr([&] { status = qxrtRiCurrentOpuSegmentIsDone(&done, 45); });
  EXPECT_EQ(status, qxrtErrorInvalidConfig);
  EXPECT_TRUE(HasError(err,
                       "Must set ri_config->enable_opu_segment_done_check in order to use "
                       "qxrtRiCurrentOpuSegmentIsDone\n"));
  EXPECT_EQ(qxrtRiDestroy(45), qxrtSuccess);
}

// fcs[0] already uses register 10 and fcs[4] is excluded, so the perf range opened by fcs[2]
// extends from fcs[1] to fcs[3]. Each of these gets perf_enabled set and fc_flag cleared, fcs[1]
// receives fcs[2]'s register 10 and 11 entries, and fcs[3] ends the range. The array is also
// recorded as last_funccalls.
TEST(RiRunMarkers, PerfCountingExtendsFromTheFirstFreeRecord) {
  InChild([] {
    Fixture f(ModelWith({OpuSegment({Call(2)})}), "R31");
    ASSERT_EQ(qxrtInternalRiInit(46, f.l.model), qxrtSuccess);
    qxrt_funccall_t fcs[5] = {};
    for (auto& fc : fcs) {
      fc.march = QXRT_MARCH_R31;
      fc.fc_flag = 5;
      for (auto& kind : fc.r31.reg_kind) kind = QXRT_R31_REG_KIND_UNUSED;
    }
    fcs[0].r31.reg_kind[10] = QXRT_R31_REG_KIND_VALUE;  // busy
    fcs[2].r31.perf_enabled = 1;
    fcs[2].r31.reg[10] = 0xAAA0;
    fcs[2].r31.reg[11] = 0xBBB0;
    fcs[2].r31.reg_kind[10] = QXRT_R31_REG_KIND_ADDRESS;
    fcs[2].r31.reg_kind[11] = QXRT_R31_REG_KIND_VALUE;
    fcs[4].perf_excluded = 1;
    qxrt_funccall_t* array = fcs;
    uint32_t n = 5;
    ASSERT_EQ(qxrtInternalFinishFunccalls(46, &array, &n, &qxrt_ri_table[46]), qxrtSuccess);
    EXPECT_EQ(fcs[1].r31.reg[10], 0xAAA0u);
    EXPECT_EQ(fcs[1].r31.reg_kind[11], QXRT_R31_REG_KIND_VALUE);
    EXPECT_EQ(fcs[0].r31.perf_enabled, 0u);
    for (int k = 1; k <= 3; ++k) {
      EXPECT_EQ(fcs[k].r31.perf_enabled, 1u) << k;
      EXPECT_EQ(fcs[k].fc_flag, 0u) << k;
    }
    EXPECT_EQ(fcs[3].r31.perf_end, 1u);
    EXPECT_EQ(fcs[4].r31.perf_enabled, 0u);
    EXPECT_EQ(qxrt_ri_table[46].last_funccalls, fcs);
    EXPECT_EQ(qxrtRiDestroy(46), qxrtSuccess);
  });
}

// For each march, preemption wraps a one-core array of two calls into 4 funccalls. The wrapped
// calls at 1 and 2 get both heap bases set to the end of a save area sized per march and lose
// perf_enabled on R31. The interrupt moves from fcs[2] to the last entry, and fcs[0] gets fc_flag
// 1.
TEST(RiRunPreempt, WrapsAOneCoreArray) {
  for (const char* march : {"Q5A", "R31"}) {
    SCOPED_TRACE(march);
    InChild([&] {
      Fixture f(ModelWith({OpuSegment({Call(2), Call(2)})}), march);
      qxrt_funccall_t* fcs = nullptr;
      uint32_t count = 0;
      ASSERT_EQ(f.Start(47, &fcs, &count, 3), qxrtSuccess);
      if (std::string(march) == "R31") fcs[0].r31.perf_enabled = 1;
      ASSERT_EQ(qxrtRiEnablePreemption(&fcs, &count, 47), qxrtSuccess);
      ASSERT_EQ(count, 4u);
      const qxrt_ri_record_t* ri = &qxrt_ri_table[47];
      ASSERT_NE(ri->preempt_save_area, 0u);
      const uint64_t save = std::string(march) == "R31" ? 6291456 : 1310720;
      EXPECT_EQ(ri->preempt_save_area_size, save);
      for (uint32_t k = 1; k < 3; ++k) {
        const uint64_t* heap = fcs[k].march == QXRT_MARCH_R31 ? fcs[k].r31.heap_base : fcs[k].q5.heap_base;
        EXPECT_EQ(heap[0], ri->preempt_save_area + save);
        EXPECT_EQ(heap[1], ri->preempt_save_area + save);
        if (fcs[k].march == QXRT_MARCH_R31) {
          EXPECT_EQ(fcs[k].r31.perf_enabled, 0u);
        }
      }
      EXPECT_EQ(fcs[3].interrupt_num, 3u);
      EXPECT_EQ(fcs[2].interrupt_num, 0u);
      EXPECT_EQ(fcs[0].fc_flag, 1u);
      // The wrapped array becomes the tracked last_funccalls, count included.
      EXPECT_EQ(ri->last_funccalls, fcs);
      EXPECT_EQ(ri->last_funccall_count, 4u);
      EXPECT_EQ(qxrtRiDestroy(47), qxrtSuccess);
    });
  }
}

// Preemption is refused for a two-core model, with the model name in the message. In a child
// process, it is also refused for ri 0 when the march cannot be determined.
TEST(RiRunPreempt, RefusesTwoCoresAndAnUnknownMarch) {
  qb::Model m = ModelWith({OpuSegment({Call(2, 0), Call(2, 1)})});
  m.core_number = 2;
  Fixture f(m);
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(f.Start(48, &fcs, &count), qxrtSuccess);
  enumqxrtError status = qxrtSuccess;
  const std::string err = CaptureStderr([&] { status = qxrtRiEnablePreemption(&fcs, &count, 48); });
  EXPECT_EQ(status, qxrtErrorIllegalModel);
  EXPECT_TRUE(HasError(err, "Model m use 2 cores. Enabling preemption is prohibited.\n"));
  EXPECT_EQ(qxrtRiDestroy(48), qxrtSuccess);
  InChild([] {
    qxrt_funccall_t one = {};
    qxrt_funccall_t* array = &one;
    uint32_t n = 1;
    enumqxrtError s = qxrtSuccess;
    const std::string e = CaptureStderr([&] { s = qxrtRiEnablePreemption(&array, &n, 0); });
    EXPECT_EQ(s, qxrtErrorFunctionNotImplemented);
    EXPECT_NE(e.find("environment march can not be determined."), std::string::npos);
  });
}

}  // namespace
