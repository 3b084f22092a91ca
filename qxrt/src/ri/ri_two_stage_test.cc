// A two-stage model run through the stand-in driver from start to deep free.
#include "ri/ri_run_test_util.h"

namespace {

using namespace ri_run_test;

// The product is formed in uint32_t and wraps, and the cast keeps its low byte, so k = 0 gives -50
// and k = 63 gives 139, stored as -117.
int8_t Pattern(uint32_t k) { return static_cast<int8_t>(k * 3 - 50); }

// Device model: every call writes the pattern into the output region.
void WriteOutputs(void*, const void* funccall, uint32_t) {
  qxrt_funccall_t fc;
  memcpy(&fc, funccall, sizeof(fc));
  // Register 1 of the funccall's march-specific part holds the output region's address; the
  // funccall is copied out of the untyped buffer before it is read.
  const uint64_t region = fc.march == QXRT_MARCH_R31 ? fc.r31.reg[1] : fc.q5.reg[1];
  auto* view = static_cast<int8_t*>(opu_standin_device_view(reinterpret_cast<void*>(region), kOutputBytes));
  if (view == nullptr) return;
  for (uint32_t k = 0; k < kOutputBytes; ++k) view[k] = Pattern(k);
}

int g_cpu_runs = 0;
enumqxrtError CpuStage(uint32_t, const uint8_t*) {
  ++g_cpu_runs;
  return qxrtSuccess;
}

void SubmitAndWait(qxrt_funccall_t* fcs, uint32_t count) {
  // Submits every funccall of the current segment and waits for them; the wait must return 7, the
  // value each qxrtRiContinue below passes as its last argument.
  ASSERT_GE(qx_opu_core_set_fc_prio(fcs, count, 1, 0, 0), 0);
  EXPECT_EQ(cnn_core_wait_fc_done(1, 2000), 7);
}

TEST(RiRunTwoStages, TwoStagesFromStartToDeepFree) {
  for (const char* march : {"Q5A", "R31"}) {
    SCOPED_TRACE(march);
    InChild([&] {
      OpenExtensionLibrary();
      ASSERT_EQ(cnn_core_open(0), 0);
      const uint64_t baseline = qxm_load_test::LiveBlocks();
      qxrtInternalSetCpuOperatorForTest(1, &CpuStage);
      opu_standin_set_device_model(&WriteOutputs, nullptr);
      // Three segments: an accelerator segment of one call, a CPU segment, and an accelerator
      // segment of two calls; the counts 1 and 2 checked below are these call counts.
      auto* f = new Fixture(
          ModelWith({OpuSegment({Call(4)}), CpuSegment(1), OpuSegment({Call(2), Call(2)})}), march);

      qxrt_funccall_t* fcs = nullptr;
      uint32_t count = 0;
      ASSERT_EQ(f->Start(70, &fcs, &count), qxrtSuccess);
      ASSERT_EQ(count, 1u);
      SubmitAndWait(fcs, count);
      // Continuing past the first segment runs the CPU segment without a submission, so the
      // counter is already 1, then hands back the last segment's two calls.
      ASSERT_EQ(qxrtRiContinue(&fcs, &count, 70, 7), qxrtSuccess);
      EXPECT_EQ(g_cpu_runs, 1);
      ASSERT_EQ(count, 2u);
      SubmitAndWait(fcs, count);
      ASSERT_EQ(qxrtRiContinue(&fcs, &count, 70, 7), qxrtSuccess);
      EXPECT_EQ(count, 0u);
      uint8_t done = 0;
      ASSERT_EQ(qxrtRiIsDone(&done, 70), qxrtSuccess);
      EXPECT_EQ(done, 1u);

      // The output is 1 x 2 x 2 x 16 int8, 10 channels valid, native layout.
      void* data = nullptr;
      // Kinds 0 and 1 both return all 64 aligned bytes, but kind 0 is released by the raw
      // accelerator CPU-memory free and kind 1 by the hook free.
      ASSERT_EQ(qxrtRiGetOutputData(&data, 70, 0, 0), qxrtSuccess);
      for (uint32_t k = 0; k < kOutputBytes; ++k)
        ASSERT_EQ(static_cast<int8_t*>(data)[k], Pattern(k));
      qxrtInternalRawOpuCpuMemFree(data);
      ASSERT_EQ(qxrtRiGetOutputData(&data, 70, 0, 1), qxrtSuccess);
      for (uint32_t k = 0; k < kOutputBytes; ++k)
        ASSERT_EQ(static_cast<int8_t*>(data)[k], Pattern(k));
      qxrtInternalHookFree(data);
      for (uint32_t kind = 2; kind <= 3; ++kind) {
        ASSERT_EQ(qxrtRiGetOutputData(&data, 70, 0, kind), qxrtSuccess);
        // Kinds 2 and 3 drop the 6 padding channels: position p of the 2 x 2 grid and channel c
        // read aligned byte p * 16 + c and land at p * 10 + c, e.g. p = 1, c = 3 reads byte 19
        // into element 13.
        for (uint32_t p = 0; p < 4; ++p) {
          for (uint32_t c = 0; c < 10; ++c) {
            const int8_t expected = Pattern(p * 16 + c);
            const uint32_t at = p * 10 + c;
            const double got = kind == 2   ? static_cast<int8_t*>(data)[at]
                               : kind == 3 ? static_cast<int32_t*>(data)[at]
                                           : static_cast<float*>(data)[at];
            ASSERT_EQ(got, expected) << kind;
          }
        }
        qxrtInternalHookFree(data);
      }

      // The live block count is checked against the one taken after the device was opened.
      ASSERT_EQ(qxrtRiDestroy(70), qxrtSuccess);
      qxrtInternalOpuMemFree(f->input);
      qxrtInternalOpuMemFree(f->output);
      ASSERT_EQ(qxrtOffloadQXM(f->l.qxm), qxrtSuccess);
      delete f;
      EXPECT_EQ(qxrtDeepFreeMemory(), qxrtSuccess);
      EXPECT_EQ(qxm_load_test::LiveBlocks(), baseline);
    });
  }
}

}  // namespace
