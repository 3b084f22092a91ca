// The resize-input operator (type 14) on an "R31" model whose first segment
// resizes the resizer input's regions into an intermediate feature.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostops/hostops.h"
#include "ri/ri_run.h"
#include "ri/ri_run_test_util.h"
#include "ri/ri_test_util.h"

namespace {

using namespace ri_run_test;  // NOLINT: the run-instance test kit
using vrt_testing::CaptureStderr;

constexpr uint32_t kItems = 2;
constexpr uint64_t kIntermediate = 0x20000000;

qb::Model ResizeModel(uint32_t valid_n) {
  qb::Feature in = MakeFeature("image", 1, {kItems, 1080, 1920, 3}, {valid_n, 1080, 1920, 3}, 1);
  qb::Feature resized = MakeFeature("resized", QXRT_REGION_INTERMEDIATE, {kItems, 224, 256, 4},
                                    {kItems, 224, 224, 3});
  qb::Model m = MakeModel({in}, 1, {resized});
  m.intermediate_size = kItems * 224 * 256 * 4;  // exactly "resized"
  qb::Segment resize = CpuSegment(14);
  resize.inputs = {0, 1};
  resize.outputs = {2, 1};
  qb::Segment opu = OpuSegment({Call(2)});
  opu.inputs = {2, 1};
  m.segments = {resize, opu};
  return m;
}

// Runs the operator on segment 0 of a claimed instance; the queued
// releases are checked and then released as the next segment would.
void RunOperator(uint32_t valid_n, uint32_t expected_count) {
  ri_test::MallocCounter counter;
  const Loaded l = LoadModel(ResizeModel(valid_n), "R31");
  qxrt_ri_record_t* ri = Claim(5, l.model);
  ri->segments = qxrtInternalGetModelSegmentTable(l.Info());
  ri->segment_count = 2;
  ri->intermediate_region = kIntermediate;
  const std::vector<qxrt_ri_input_info_t> items = {ResizerItem(l.Feature(0), 100, 200),
                                                   ResizerItem(l.Feature(0), 0, 0)};
  ASSERT_EQ(qxrtInternalRiBindInputInfo(5, items.data(), kItems), qxrtSuccess);
  const int live_before = ri_test::MallocCounter::live;
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 9;
  enumqxrtError status = qxrtSuccess;
  const std::string err =
      CaptureStderr([&] { status = qxrtRunCpuSegmentResizeInput(&fcs, &count, 5, ri->segments); });
  ASSERT_EQ(status, qxrtSuccess) << err;
  EXPECT_EQ(count, expected_count);
  ASSERT_NE(fcs, nullptr);
  const qxrt_ri_mem_free_list_t& queue = ri->free_at_next_segment;
  ASSERT_GE(queue.count, 1u);
  EXPECT_EQ(queue.entries[0].address, reinterpret_cast<uint64_t>(fcs));
  EXPECT_EQ(queue.entries[0].kind, QXRT_RI_MEM_HOST);
  EXPECT_EQ(queue.entries[0].size, 1080u);
  if (expected_count == 1) {
    EXPECT_EQ(fcs[0].kind, 2u);
    EXPECT_EQ(fcs[0].march, QXRT_MARCH_R31);
    EXPECT_EQ(fcs[0].r31.reg[1], kIntermediate);
    ASSERT_EQ(queue.count, 2u);  // and the generated stream
    EXPECT_EQ(queue.entries[1].address, fcs[0].inst_addr);
  } else {
    EXPECT_EQ(queue.count, 1u);
  }
  EXPECT_EQ(qxrt::ReleaseFreeList(&ri->free_at_next_segment, 5, false), qxrtSuccess);
  EXPECT_EQ(ri_test::MallocCounter::live, live_before);
  Release(5);
}

TEST(ResizeInputOperator, OneRecordFromTheResizerInput) { RunOperator(kItems, 1); }
TEST(ResizeInputOperator, NoItemsHandsBackAnEmptyRecord) { RunOperator(0, 0); }

// A segment without inputs has no batch count to read: refused before any
// input handle is looked at.
TEST(ResizeInputOperator, SegmentWithoutInputsIsRefused) {
  qb::Model m = ResizeModel(kItems);
  m.segments[0].inputs = {0, 0};
  const Loaded l = LoadModel(m, "R31");
  qxrt_ri_record_t* ri = Claim(6, l.model);
  ri->segments = qxrtInternalGetModelSegmentTable(l.Info());
  ri->segment_count = 2;
  ri->intermediate_region = kIntermediate;
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 9;
  enumqxrtError status = qxrtSuccess;
  const std::string err =
      CaptureStderr([&] { status = qxrtRunCpuSegmentResizeInput(&fcs, &count, 6, ri->segments); });
  EXPECT_EQ(status, qxrtErrorIllegalCPUOperator);
  EXPECT_NE(err.find("qxrtErrorIllegalCPUOperator"), std::string::npos) << err;
  EXPECT_EQ(count, 9u);
  EXPECT_EQ(ri->free_at_next_segment.count, 0u);
  Release(6);
}

}  // namespace
